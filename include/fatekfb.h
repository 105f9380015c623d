// Public interface of the Fatek FB/FBs-series communication driver.
//
// A host (an HMI runtime) loads libfatekfb, registers one ComInfo record and
// a callback, hands over its variable list and then runs the exchange loop:
//   SendFrame *f = ComCommunication();       // next request, or null
//   ... transmit f->frameBytes, collect f->replyLength bytes ...
//   VarInfo *r = DataCom(&reply, received);  // judge the reply
// Values are read from the driver's register image with GetRegisterData and
// written with SetRegisterData at any time, from any thread.
//
// The records below are shared with the host by address: their field order,
// widths and (on 32-bit builds) their offsets are part of the interface.
#ifndef FATEKFB_H
#define FATEKFB_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#if defined(FATEKFB_BUILD)
#define FATEKFB_EXPORT __declspec(dllexport)
#else
#define FATEKFB_EXPORT __declspec(dllimport)
#endif
#else
#define FATEKFB_EXPORT __attribute__((visibility("default")))
#endif

// Area type codes: the PLC element area a request or a variable addresses.
enum FatekAreaType : int32_t {
    AreaX = 0,    // input points, read as 16-point words WX
    AreaY = 1,    // output points
    AreaM = 2,    // internal relays
    AreaS = 3,    // step relays
    AreaT = 4,    // timer contacts
    AreaC = 5,    // counter contacts
    AreaR = 6,    // 16-bit R registers
    AreaD = 7,    // 16-bit D registers
    AreaRT = 8,   // 16-bit timer registers
    AreaRC = 9,   // 16-bit counter registers
    AreaF = 10,   // 16-bit F registers
    AreaDRC = 11, // 32-bit counters, numbered from DRC200
    AreaTypeCount = 12
};

// Kinds of request, in VarInfo's requestKind. A request of another kind is
// sent, and its reply fails with ResultBadKind.
enum FatekRequestKind : int32_t {
    RequestRead = 0, // read `count` units into the image
    RequestWrite = 1 // write `payload`
};

// Frame formats, in ComInfo's forwardMode (and the copy in VarInfo).
enum FatekFrameFormat : int32_t {
    FormatFatek = 0,  // Fatek ASCII frames
    FormatForward = 1 // binary forwarding frames (so is every value but 0)
};

// What SetRegisterData does with a host write, by ComInfo's comMode.
enum FatekComMode : int32_t {
    ComModeImageOnly = 0, // the image takes the value (so does every value but 2)
    ComModeToPlc = 2      // the value is sent to the PLC and the image takes it
};

// Result codes of DataCom, in ResultVarInfo's resultCode. A failure code is
// a base plus k, k being the request's ownerId when it lies in 0 to 11 (else
// 0); a request of another link (linkId differs from ComInfo's) gets the same
// codes plus ResultForeignOffset.
enum FatekResultCode : int32_t {
    ResultRetry = 0,           // the reply failed; the same frame goes out again
    ResultDone = 1,            // own request completed (also: nothing was in flight)
    ResultBadKind = 11,        // + k: abandoned, a requestKind neither read nor write
    ResultNoReply = 41,        // + k: abandoned, nothing received
    ResultBadReply = 71,       // + k: abandoned or refused: wrong length, a reply that
                               //      is not sound, or the PLC's error reply
    ResultForeignDone = 100,   // another link's request completed
    ResultForeignOffset = 100, // added to another link's failure codes
    ResultOwnerSpan = 12       // k takes 0 to ResultOwnerSpan - 1
};

// Status the callback reports for a one-shot read (its fourth argument).
enum FatekCallbackStatus : int32_t {
    CallbackDone = 1,     // every block of the read completed
    CallbackAbandoned = 2 // abandoned, refused, or never queued
};

// The host's communication record. The host owns it; the driver keeps the
// pointer given to SetComInfo and reads settings and writes counters through
// it. hostWords and hostWord5 belong to the host and are never touched.
struct ComInfo {
    int32_t hostWords[4];     //  0: the host's own
    int32_t maxUnitsPerFrame; // 16: largest number of units one request covers
    int32_t hostWord5;        // 20: the host's own
    int32_t defaultStation;   // 24: station of driver-made requests (perVarStation 0)
    int32_t retryLimit;       // 28: failed transmissions repeated before abandoning
    int32_t retryCount;       // 32: consecutive failures of the request in flight
    int32_t perVarStation;    // 36: 0 one station; else each variable has its own
    int32_t resetWord1;       // 40: cleared by SetComInfo
    int32_t frameCount;       // 44: frames of the request in flight
    int32_t framesDone;       // 48: frames of it answered so far
    int32_t resetWord2;       // 52: cleared by SetComInfo
    int32_t forwardMode;      // 56: FatekFrameFormat (replies to forwarding frames are
                              //     judged by their length only)
    int32_t linkId;           // 60: this driver's link; other values are foreign
    int32_t comMode;          // 64: FatekComMode
    int32_t cycleDone;        // 68: 1 once a whole polling cycle has completed
    int32_t callbackArg;      // 72: first argument of every callback
};

// One request, or one variable of the cyclic list.
struct VarInfo {
    int32_t ownerId = 0;     //  0: host object that asked; callback argument 2
    int32_t ownerItem = 0;   //  4: second host identifier; callback argument 3
    int32_t requestKind = 0; //  8: FatekRequestKind; other values always fail
    int32_t forwardMode = 0; // 12: copy of ComInfo::forwardMode
    int32_t linkId = 0;      // 16: copy of ComInfo::linkId; own/foreign test
    int32_t resultCode = 0;  // 20: result of the exchange (DataCom's record)
    QString varName;         // 24: host text, kept and copied
    QString addressText;     // 28: element address as decimal text
    int32_t areaType = 0;    // 32: FatekAreaType
    int32_t startIndex = 0;  // 36: first element (DRC: counter number - 200)
    int32_t station = 0;     // 40: PLC station
    int32_t count = 0;       // 44: units covered
    int32_t extra1 = 0;      // 48: carried in forwarding frames only
    int32_t extra2 = 0;      // 52: carried in forwarding frames only
    QByteArray payload;      // 56: values to write (writes only)
};

// One request frame in the send queue, as ComCommunication hands it out.
struct SendFrame {
    QByteArray frameBytes;       //  0: bytes to transmit
    int32_t frameLength = 0;     //  4: number of bytes in frameBytes
    int32_t replyLength = 0;     //  8: length the reply must have
    int32_t replyDataOffset = 0; // 12: first data character of the reply
    int32_t replyDataLength = 0; // 16: data characters in the reply
    VarInfo request;             // 20: the request the frame was built from
    int32_t spare1 = 0;          // 80: free for the host; the driver leaves it alone
    int32_t spare2 = 0;          // 84
    int32_t spare3 = 0;          // 88
};

// The host's description of one variable to poll (ReCreatReadVarList).
struct ReadVarItem {
    uint8_t hostByte0 = 0; //  0: not read by the driver
    uint8_t areaType = 0;  //  1: FatekAreaType
    uint8_t station = 0;   //  2: read only when perVarStation is set
    uint8_t hostByte3 = 0; //  3: not read by the driver
    int32_t hostWord1 = 0; //  4: not read by the driver
    QString addressText;   //  8: element number as decimal text
    QString nameText;      // 12: copied into varName
    int32_t count = 0;     // 16: points (areas 0-5) or 16-bit words (6-11)
};

// Called on the exchange thread when a one-shot read finishes, once per
// request: (callbackArg, ownerId, ownerItem, status) with status
// CallbackDone when every block was read, CallbackAbandoned when it was
// abandoned, refused, or could not be queued at all (then from the next
// ComCommunication or DataCom).
// Runs with the list lock held: it may call GetRegisterData, but no export
// that queues or plans requests. Its result is ignored.
typedef int (*CallBackFunc)(int32_t, int32_t, int32_t, int32_t);

extern "C" {
FATEKFB_EXPORT void SetComInfo(ComInfo *info);
FATEKFB_EXPORT void RegistCallBackFuncIntf(CallBackFunc callback, int32_t value);
FATEKFB_EXPORT void FlashLocalRegister(int32_t a, int32_t b, int32_t c);
FATEKFB_EXPORT int32_t QueryFinishFlag();
FATEKFB_EXPORT int32_t PLCAddressChangeIntef(int32_t areaType, QString &addressText);

FATEKFB_EXPORT int32_t AddListReadVar(VarInfo *entry);
FATEKFB_EXPORT int32_t AddListWriteVar(VarInfo *entry, int32_t direct);
FATEKFB_EXPORT int32_t AddListOnceReadVar(VarInfo *entry, int32_t direct);
FATEKFB_EXPORT int32_t ReCreatReadVarList(QList<ReadVarItem> *items);

FATEKFB_EXPORT SendFrame *ComCommunication();
FATEKFB_EXPORT VarInfo *DataCom(QByteArray *reply, int32_t receivedLength);

FATEKFB_EXPORT int32_t GetRegisterData(void *reserved, int32_t areaType, QString &addressText,
                                       int32_t station, QByteArray &data, int32_t count);
FATEKFB_EXPORT int32_t SetRegisterData(QString &varName, int32_t areaType, QString &addressText,
                                       int32_t station, QByteArray &data, int32_t count, int32_t ownerId,
                                       int32_t ownerItem);
}

// Pointer types of the exports, for hosts that resolve them with dlsym.
using SetComInfoFn = void (*)(ComInfo *);
using RegistCallBackFuncIntfFn = void (*)(CallBackFunc, int32_t);
using FlashLocalRegisterFn = void (*)(int32_t, int32_t, int32_t);
using QueryFinishFlagFn = int32_t (*)();
using PLCAddressChangeIntefFn = int32_t (*)(int32_t, QString &);
using AddListReadVarFn = int32_t (*)(VarInfo *);
using AddListWriteVarFn = int32_t (*)(VarInfo *, int32_t);
using AddListOnceReadVarFn = int32_t (*)(VarInfo *, int32_t);
using ReCreatReadVarListFn = int32_t (*)(QList<ReadVarItem> *);
using ComCommunicationFn = SendFrame *(*)();
using DataComFn = VarInfo *(*)(QByteArray *, int32_t);
using GetRegisterDataFn = int32_t (*)(void *, int32_t, QString &, int32_t, QByteArray &, int32_t);
using SetRegisterDataFn = int32_t (*)(QString &, int32_t, QString &, int32_t, QByteArray &, int32_t, int32_t,
                                      int32_t);

#endif
