#include "host/gate/app/windows_service.h"

#include "host/gate/app/app.h"

#include <QDir>
#include <QFileInfo>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace fbgate {
namespace {

const wchar_t *const kName = L"fbgate";
const wchar_t *const kDisplayName = L"fbgate (Fatek PLC gateway)";
const wchar_t *const kDescription =
    L"Serves a Fatek FB/FBs PLC as Modbus TCP, MQTT and a web page, through the fatekfb driver.";

std::wstring Wide(const QString &s) {
    return s.toStdWString();
}

QString LastError() {
    const DWORD code = GetLastError();
    wchar_t text[512] = {0};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   0, text, 512, nullptr);
    const QString s = QString::fromWCharArray(text, static_cast<int>(n)).trimmed();
    return QString("%1 (error %2)").arg(s.isEmpty() ? QString("system error") : s).arg(code);
}

void Say(FILE *f, const QString &text) {
    const QByteArray b = (text + "\n").toLocal8Bit();
    std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), f);
    std::fflush(f);
}

QString ExePath() {
    wchar_t exe[MAX_PATH * 4] = {0};
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
    return QString::fromWCharArray(exe, static_cast<int>(n));
}

// The value of --config in args, else the default file; absolute.
QString ConfigArgument(const QStringList &args) {
    const int at = args.indexOf("--config");
    const QString file = at >= 0 && at + 1 < args.size() ? args[at + 1] : DefaultServiceConfig();
    return QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath());
}

// --- what the SCM runs -------------------------------------------------

SERVICE_STATUS_HANDLE StatusHandle = nullptr;
SERVICE_STATUS Status{};
std::atomic<bool> StopRequested{false};
QString ServiceConfig;

void Report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHintMs = 0) {
    Status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    Status.dwCurrentState = state;
    Status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    Status.dwWin32ExitCode = exitCode == NO_ERROR ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    Status.dwServiceSpecificExitCode = exitCode;
    Status.dwWaitHint = waitHintMs;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
        ++Status.dwCheckPoint;
    else
        Status.dwCheckPoint = 0;
    SetServiceStatus(StatusHandle, &Status);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void *, void *) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        // The gateway stops as on Ctrl+C: status "offline" on MQTT, the
        // statistics in the log.
        Report(SERVICE_STOP_PENDING, NO_ERROR, 10000);
        StopRequested.store(true);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, wchar_t **) {
    StatusHandle = RegisterServiceCtrlHandlerExW(kName, OnControl, nullptr);
    if (!StatusHandle) return;
    Report(SERVICE_START_PENDING, NO_ERROR, 5000);

    // Relative paths of the configuration (a history file) lie beside it,
    // and so does the log.
    const QFileInfo config(ServiceConfig);
    SetCurrentDirectoryW(
        reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(config.absolutePath()).utf16()));
    const QString logPath = QDir(config.absolutePath()).filePath("fbgate.log");
    FILE *log = _wfopen(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(logPath).utf16()), L"a");
    if (!log) {
        Report(SERVICE_STOPPED, GateExitUsage);
        return;
    }
    Say(log, QString("fbgate: service started with %1").arg(ServiceConfig));
    Report(SERVICE_RUNNING);
    const int rc = RunGate({"--config", ServiceConfig}, log, log, &StopRequested);
    Say(log, QString("fbgate: service stopped (exit status %1)").arg(rc));
    std::fclose(log);
    Report(SERVICE_STOPPED, static_cast<DWORD>(rc));
}

int RunAsService(const QStringList &args) {
    ServiceConfig = ConfigArgument(args);
    wchar_t name[] = L"fbgate";
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            Say(stderr,
                "fbgate: --service is for the Service Control Manager; in a console run: fbgate --config " +
                    ServiceConfig);
            return GateExitUsage;
        }
        Say(stderr, "fbgate: cannot start as a service: " + LastError());
        return GateExitUsage;
    }
    return GateExitOk;
}

// --- installing and removing -------------------------------------------

struct Handle {
    SC_HANDLE h;
    explicit Handle(SC_HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h) CloseServiceHandle(h);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

int Install(const QStringList &args) {
    const QString config = ConfigArgument(args);
    if (!QFileInfo::exists(config)) {
        Say(stderr,
            QString("fbgate: no configuration at %1: write it first (docs/FBGATE.md), or name one with "
                    "--config FILE")
                .arg(config));
        return GateExitUsage;
    }
    // The file is checked now, not at the service's first start.
    const int checked = RunGate({"--check", config}, stdout, stderr, nullptr);
    if (checked != GateExitOk) return checked;

    const std::wstring command =
        Wide(QString("\"%1\" --service --config \"%2\"").arg(QDir::toNativeSeparators(ExePath()), config));
    Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!scm.h) {
        Say(stderr, "fbgate: cannot open the Service Control Manager (run as administrator): " + LastError());
        return GateExitUsage;
    }
    Handle service(CreateServiceW(scm.h, kName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                  nullptr, nullptr, nullptr));
    if (!service.h) {
        Say(stderr, "fbgate: cannot install the service: " + LastError());
        return GateExitUsage;
    }
    SERVICE_DESCRIPTIONW description{const_cast<wchar_t *>(kDescription)};
    ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &description);
    // Restarted 5 s after a failure, as a systemd unit with Restart=on-failure.
    SC_ACTION restart[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}};
    SERVICE_FAILURE_ACTIONSW failure{86400, nullptr, nullptr, 3, restart};
    ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    Say(stdout, QString("fbgate: service \"%1\" installed (starts with Windows), configuration %2, log %3\n"
                        "start it now with: sc start fbgate")
                    .arg(kServiceName, config,
                         QDir::toNativeSeparators(QFileInfo(config).dir().filePath("fbgate.log"))));
    return GateExitOk;
}

int Remove() {
    Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm.h) {
        Say(stderr, "fbgate: cannot open the Service Control Manager (run as administrator): " + LastError());
        return GateExitUsage;
    }
    Handle service(OpenServiceW(scm.h, kName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service.h) {
        Say(stderr, "fbgate: no service \"fbgate\" to remove: " + LastError());
        return GateExitUsage;
    }
    SERVICE_STATUS status{};
    if (ControlService(service.h, SERVICE_CONTROL_STOP, &status)) {
        // Up to 20 s for the gateway to stop cleanly.
        for (int i = 0; i < 200 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
            Sleep(100);
            if (!QueryServiceStatus(service.h, &status)) break;
        }
    }
    if (!DeleteService(service.h)) {
        Say(stderr, "fbgate: cannot remove the service: " + LastError());
        return GateExitUsage;
    }
    Say(stdout, "fbgate: service \"fbgate\" removed");
    return GateExitOk;
}

} // namespace

QString DefaultServiceConfig() {
    const QString programData = qEnvironmentVariable("ProgramData", "C:\\ProgramData");
    return QDir::toNativeSeparators(QDir(programData).filePath("fbgate/gateway.json"));
}

int RunServiceCommand(const QStringList &args) {
    if (args.contains("--help") || args.contains("-h")) {
        const int rc = RunGate(args, stdout, stderr, nullptr);
        Say(stdout, QString("\nAs a Windows service (started, stopped and queried by the Service Control\n"
                            "Manager: sc start|stop|query fbgate):\n"
                            "  --install-service   install it, started with Windows; --config FILE names\n"
                            "                      its configuration (checked first; default\n"
                            "                      %1); it runs in FILE's\n"
                            "                      folder and logs to fbgate.log there\n"
                            "  --remove-service    stop it and remove it")
                        .arg(DefaultServiceConfig()));
        return rc;
    }
    if (args.contains("--install-service")) return Install(args);
    if (args.contains("--remove-service")) return Remove();
    if (args.contains("--service")) return RunAsService(args);
    return -1;
}

} // namespace fbgate
