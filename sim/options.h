// Command line of the fbsim executable, parsed apart from main() so that the
// tests can check it.
#pragma once

#include "fbsim.h"

#include <QString>
#include <QStringList>

namespace fbsim {

struct Endpoint {
    bool enabled = false;
    QString address = QStringLiteral("127.0.0.1");
    uint16_t port = 0;
};

struct Options {
    Config config;
    LineSettings line; // the pace of the pty and TCP streams (baud 0: none)
    Endpoint tcp;
    Endpoint udp;
    bool pty = false;
    QString ptyLink;    // a symbolic link to the pty device, made at start
    QString memoryFile; // initial memory (JSON)
    QString dumpFile;   // memory written here on exit
    bool verbose = false;
    bool help = false;
};

// `args` without the program name. False with *error set on a bad command line.
bool ParseOptions(const QStringList &args, Options &options, QString *error);
// One fault option "KIND:KEY=VALUE,..." applied to `faults`.
bool ParseFault(const QString &text, FaultConfig &faults, QString *error);
// "p=P", "every=N", "after=M,count=N" (any of them, comma-separated) into *rule.
bool ParseWhen(const QString &text, FaultRule *rule, QString *why);
QString HelpText();

} // namespace fbsim
