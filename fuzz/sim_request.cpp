// Fuzz target: fbsim's request parser.
//
// Request frames from the input, either raw bytes or, when the repair bit
// is set, an input body wrapped into a frame with a right checksum for one
// of the protocol's commands (so that mutated data reaches the command
// parsers), are handed to Simulator::Handle; then the whole byte stream is
// fed to two fresh simulators, once in one piece and once in pieces of the
// input's choosing.
//
// Checked: a reply is empty or a well-formed frame (STX, the request's
// station and command, an error character, upper-case checksum digits that
// match, ETX, nothing framed inside); a broken frame, a wrong checksum, a
// broadcast or an unknown station get no reply; an error reply carries no
// data; a register or point read answers exactly the digits its count and
// element kind call for; a write that succeeded reads back as written; the
// stream gives the same replies however it is cut.
#include "fbsim.h"
#include "fuzz_support.h"

#include <memory>
#include <vector>

namespace {

using fuzz::Input;

// Element names of 46/47 requests: prefix, decimal digits, hex digits per value.
struct RegisterName {
    const char *prefix;
    int digits;
    int valueDigits;
};
const RegisterName kRegisterNames[] = {
    {"DRT", 4, 8}, {"DRC", 4, 8}, {"DWX", 4, 8}, {"DWY", 4, 8}, {"DWM", 4, 8}, {"DWS", 4, 8},
    {"DWT", 4, 8}, {"DWC", 4, 8}, {"DR", 5, 8},  {"DD", 5, 8},  {"DF", 5, 8},  {"RT", 4, 4},
    {"RC", 4, 4},  {"WX", 4, 4},  {"WY", 4, 4},  {"WM", 4, 4},  {"WS", 4, 4},  {"WT", 4, 4},
    {"WC", 4, 4},  {"R", 5, 4},   {"D", 5, 4},   {"F", 5, 4},
};

const RegisterName *NameAt(const QByteArray &body, int at) {
    const QByteArray rest = body.mid(at);
    for (const RegisterName &n : kRegisterNames)
        if (rest.startsWith(n.prefix)) return &n;
    return nullptr;
}

const char *const kCommands[] = {"40", "41", "42", "43", "44", "45", "46", "47", "48", "49", "4E", "53"};

bool IsUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

int HexByte(const QByteArray &b, int at) {
    if (at + 2 > b.size()) return -1;
    const int h = fuzz::HexNibble(b.at(at)), l = fuzz::HexNibble(b.at(at + 1));
    return h < 0 || l < 0 ? -1 : h * 16 + l;
}

QByteArray MakeFrame(const char station[2], const QByteArray &command, const QByteArray &body) {
    QByteArray f;
    f.append('\x02').append(station[0]).append(station[1]).append(command).append(body);
    const unsigned s = fuzz::Sum8(f, f.size());
    return f.append(fuzz::Hex(s >> 4)).append(fuzz::Hex(s)).append('\x03');
}

// What the request is, judged here, before the simulator sees it.
struct Judged {
    bool answerable = false; // framed, right checksum, a simulated station
    int station = 0;
};

Judged Judge(const QByteArray &req, const std::vector<int> &stations) {
    Judged j;
    const int n = req.size();
    if (n < 8 || req.at(0) != '\x02' || req.at(n - 1) != '\x03') return j;
    for (int i = 1; i < n - 1; ++i)
        if (req.at(i) == '\x02' || req.at(i) == '\x03') return j;
    if (!IsUpperHex(req.at(n - 3)) || !IsUpperHex(req.at(n - 2))) return j;
    if (HexByte(req, n - 3) != static_cast<int>(fuzz::Sum8(req, n - 3))) return j;
    if (!IsUpperHex(req.at(1)) || !IsUpperHex(req.at(2))) return j;
    j.station = HexByte(req, 1);
    for (int s : stations)
        j.answerable = j.answerable || s == j.station;
    return j;
}

// Checks a reply against its request; returns its error character and
// data field ('\0' when there is no reply).
char CheckReply(const QByteArray &req, const QByteArray &reply, const Judged &j, QByteArray &data) {
    if (!j.answerable) {
        FUZZ_CHECK(reply.isEmpty(), "a reply to a request that gets none: %s", reply.toHex().constData());
        return '\0';
    }
    FUZZ_CHECK(!reply.isEmpty(), "no reply to a sound request %s", req.toHex().constData());
    const int n = reply.size();
    FUZZ_CHECK(n >= 8 && reply.at(0) == '\x02' && reply.at(n - 1) == '\x03', "reply not framed: %s",
               reply.toHex().constData());
    for (int i = 1; i < n - 1; ++i)
        FUZZ_CHECK(reply.at(i) != '\x02' && reply.at(i) != '\x03', "STX or ETX inside a reply");
    FUZZ_CHECK(reply.mid(1, 4) == req.mid(1, 4), "reply names another station or command");
    FUZZ_CHECK(IsUpperHex(reply.at(n - 3)) && IsUpperHex(reply.at(n - 2)) &&
                   HexByte(reply, n - 3) == static_cast<int>(fuzz::Sum8(reply, n - 3)),
               "reply checksum");
    if (reply.mid(3, 2) == "4E") {
        // The loop-back echoes the request's data verbatim, without an
        // error character of its own.
        data = reply.mid(5, n - 8);
        FUZZ_CHECK(data == req.mid(5, req.size() - 8), "loop-back changed the data");
        return '0';
    }
    FUZZ_CHECK(n >= 9, "reply without an error character: %s", reply.toHex().constData());
    const char error = reply.at(5);
    if (error != '0') FUZZ_CHECK(n == 9, "an error reply (%c) with data", error);
    data = reply.mid(6, n - 9);
    return error;
}

// The data a successful read must carry, by its count and element.
void CheckReadData(const QByteArray &command, const QByteArray &body, const QByteArray &data) {
    if (command == "46") {
        const int count = HexByte(body, 0);
        const RegisterName *name = NameAt(body, 2);
        FUZZ_CHECK(count > 0 && name, "46 accepted with count %d", count);
        FUZZ_CHECK(data.size() == count * name->valueDigits, "46 of %d %s gave %d digits", count,
                   name->prefix, data.size());
        for (char c : data)
            FUZZ_CHECK(IsUpperHex(c), "46 data not upper-case hex");
    } else if (command == "44" || command == "43") {
        int count = HexByte(body, 0);
        FUZZ_CHECK(count >= 0, "%s accepted without a count", command.constData());
        if (count == 0) count = 256;
        FUZZ_CHECK(data.size() == count, "%s of %d points gave %d characters", command.constData(), count,
                   data.size());
        for (char c : data)
            FUZZ_CHECK(c == '0' || c == '1', "point state %c", c);
    } else if (command == "4E") {
        FUZZ_CHECK(data == body, "loop-back changed the data");
    }
}

struct Rig {
    fbsim::Config config;
    std::unique_ptr<fbsim::Simulator> sim;
    explicit Rig(const fbsim::Config &c) : config(c), sim(std::make_unique<fbsim::Simulator>(c)) {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    Input in(bytes, size);
    const uint8_t flags = in.Byte();
    fbsim::Config config;
    config.profile = (flags & 0x0A) == 0x0A ? QStringLiteral("wide") : QStringLiteral("default");
    config.stations = (flags & 4) ? std::vector<int>{1, 2} : std::vector<int>{1};
    Rig rig(config);

    QByteArray stream;
    for (int r = 0; r < 8 && !in.Empty(); ++r) {
        const uint8_t mode = in.Byte();
        QByteArray req;
        QByteArray command, body;
        if (mode & 1) {
            const int st = in.Byte() % 4;
            const char station[2] = {fuzz::Hex(st >> 4), fuzz::Hex(st)};
            const uint8_t c = in.Byte();
            command = c < 240 ? QByteArray(kCommands[c % 12]) : in.Bytes(2);
            body = in.Bytes(in.Range(0, 80));
            req = MakeFrame(station, command, body);
        } else {
            req = in.Bytes(in.Range(0, 120));
        }
        stream.append(req);
        if (mode & 2) stream.append(in.Bytes(in.Range(0, 4))); // noise between frames

        const Judged j = Judge(req, config.stations);
        const fbsim::Response resp = rig.sim->Handle(req);
        QByteArray data;
        const char error = CheckReply(req, resp.bytes, j, data);
        if (error != '0' || command.isEmpty()) continue;

        CheckReadData(command, body, data);
        // A write that succeeded reads back as written.
        const char station[2] = {req.at(1), req.at(2)};
        if (command == "47") {
            const RegisterName *name = NameAt(body, 2);
            FUZZ_CHECK(name != nullptr, "47 accepted with an unknown element");
            const int header = 2 + static_cast<int>(strlen(name->prefix)) + name->digits;
            const QByteArray back = rig.sim->Handle(MakeFrame(station, "46", body.left(header))).bytes;
            QByteArray got;
            FUZZ_CHECK(back.size() >= 9 && back.at(5) == '0', "read-back of a 47 refused");
            got = back.mid(6, back.size() - 9);
            FUZZ_CHECK(got == body.mid(header), "47 wrote %s, reads back %s", body.mid(header).constData(),
                       got.constData());
        } else if (command == "45") {
            int count = HexByte(body, 0);
            if (count == 0) count = 256;
            const int header = body.size() - count;
            const QByteArray back = rig.sim->Handle(MakeFrame(station, "44", body.left(header))).bytes;
            FUZZ_CHECK(back.size() >= 9 && back.at(5) == '0', "read-back of a 45 refused");
            FUZZ_CHECK(back.mid(6, back.size() - 9) == body.mid(header), "45 does not read back");
        }
    }

    // The stream, in one piece and in pieces: the same replies.
    Rig whole(config), pieces(config);
    std::vector<QByteArray> a, b;
    for (const fbsim::Response &r : whole.sim->Feed(stream))
        a.push_back(r.bytes);
    for (int at = 0; at < stream.size();) {
        const int n = 1 + in.Byte() % 32;
        for (const fbsim::Response &r : pieces.sim->Feed(stream.mid(at, n)))
            b.push_back(r.bytes);
        at += n;
    }
    FUZZ_CHECK(a == b, "the stream gives %zu replies in one piece and %zu in pieces", a.size(), b.size());
    return 0;
}
