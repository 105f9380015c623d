// fbsim: command-line front end of the PLC simulator.
#include "fbsim.h"
#include "options.h"

#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// Set to 1 from a signal handler or from the thread Windows runs console handlers on, and polled
// by the loop in main. It has to be volatile sig_atomic_t because the handler can interrupt main
// between two instructions.
volatile std::sig_atomic_t quit = 0;

#ifdef _WIN32
// Ctrl+C, Ctrl+Break or the console closing: stop serving and write the
// memory dump. For a close Windows ends the process once the handler
// returns, so the handler gives the main loop time to finish.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    quit = 1;
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(4000);
    // TRUE tells Windows the event is handled, so its default handler, which would end the process
    // on Ctrl+C, does not run.
    return TRUE;
}
#else
// Does no more than set the flag, since few library calls may be made inside a signal handler; the
// cleanup happens in main.
void OnSignal(int) {
    quit = 1;
}
#endif

// Flushes at once: stdout into a pipe is buffered in blocks, and a program waiting for the port or
// pty line would otherwise not see it while fbsim runs.
void Print(FILE *to, const QString &text) {
    std::fputs(text.toLocal8Bit().constData(), to);
    std::fflush(to);
}

} // namespace

int main(int argc, char **argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    fbsim::Options options;
    QString error;
    if (!fbsim::ParseOptions(args, options, &error)) {
        Print(stderr, QStringLiteral("fbsim: %1\n").arg(error));
        // Exit status 2 stands for a bad command line, 1 for a file, server or link that fails.
        return 2;
    }
    if (options.help) {
        Print(stdout, fbsim::HelpText());
        return 0;
    }

    fbsim::Simulator sim(options.config);
    // Log lines go to stderr so that a script reading stdout meets only the help text or the
    // endpoint lines.
    sim.SetLogSink([](const QString &line) { Print(stderr, line + QLatin1Char('\n')); });
    sim.SetVerbose(options.verbose);
    // Loaded before a server starts, so the first client already finds these values.
    if (!options.memoryFile.isEmpty()) {
        QFile f(options.memoryFile);
        if (!f.open(QIODevice::ReadOnly)) {
            Print(stderr,
                  QStringLiteral("fbsim: cannot read %1: %2\n").arg(options.memoryFile, f.errorString()));
            return 1;
        }
        if (!sim.LoadJson(f.readAll(), &error)) {
            Print(stderr, QStringLiteral("fbsim: %1: %2\n").arg(options.memoryFile, error));
            return 1;
        }
    }

#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Without this, writing to a connection the peer has closed would end the process; now the
    // write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    // Declared after `sim`, so the servers are destroyed before the simulator they were built on,
    // on the early returns too.
    std::vector<std::unique_ptr<fbsim::Server>> servers;
    auto start = [&](fbsim::Server::Kind kind, const fbsim::Endpoint &e, const char *name) {
        servers.emplace_back(new fbsim::Server(sim, kind, e.address, e.port));
        if (kind != fbsim::Server::Kind::Udp) servers.back()->SetLine(options.line);
        if (!servers.back()->Start(&error)) {
            Print(stderr, QStringLiteral("fbsim: %1: %2\n").arg(QLatin1String(name), error));
            return false;
        }
        // The port is read back from the started server, not repeated from the options, so the
        // line names the one in use.
        if (kind == fbsim::Server::Kind::Pty)
            Print(stdout, QStringLiteral("pty %1\n").arg(servers.back()->PtyPath()));
        else
            Print(
                stdout,
                QStringLiteral("%1 %2:%3\n").arg(QLatin1String(name), e.address).arg(servers.back()->Port()));
        return true;
    };
    if (options.tcp.enabled && !start(fbsim::Server::Kind::Tcp, options.tcp, "tcp")) return 1;
    if (options.udp.enabled && !start(fbsim::Server::Kind::Udp, options.udp, "udp")) return 1;
    // The pty comes last because the link below is made to the path of `servers.back()`.
    if (options.pty && !start(fbsim::Server::Kind::Pty, fbsim::Endpoint(), "pty")) return 1;
#ifndef _WIN32
    if (!options.ptyLink.isEmpty()) {
        const QByteArray link = QFile::encodeName(options.ptyLink);
        // symlink fails when the name is taken, so a link left there earlier is removed first. An
        // ordinary file of that name is kept, and the run then ends with the error below.
        if (QFileInfo(options.ptyLink).isSymLink()) unlink(link.constData());
        if (symlink(QFile::encodeName(servers.back()->PtyPath()).constData(), link.constData()) != 0) {
            Print(stderr, QStringLiteral("fbsim: cannot make the link %1\n").arg(options.ptyLink));
            return 1;
        }
    }
#endif

    // The PLC's clock: the built-in program advances by the time really passed.
    auto last = std::chrono::steady_clock::now();
    while (!quit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto now = std::chrono::steady_clock::now();
        const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
        if (ms > 0) {
            sim.Advance(ms);
            // Moves on by the whole milliseconds handed over, not to `now`, so the fraction is
            // kept. After 10.7 ms the program advances 10; if 10.4 ms more pass, 11.1 are due and
            // it advances 11.
            last += std::chrono::milliseconds(ms);
        }
    }

    // Serving stops before the dump is taken, so that requests do not change the memory while it
    // is written out.
    for (auto &s : servers)
        s->Stop();
#ifndef _WIN32
    if (!options.ptyLink.isEmpty()) unlink(QFile::encodeName(options.ptyLink).constData());
#endif
    if (!options.dumpFile.isEmpty()) {
        QFile f(options.dumpFile);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(sim.DumpJson()) < 0) {
            Print(stderr, QStringLiteral("fbsim: cannot write %1\n").arg(options.dumpFile));
            return 1;
        }
    }
    return 0;
}
