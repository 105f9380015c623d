// fbgate as a Windows service of the Service Control Manager (Windows only).
//   fbgate --install-service [--config FILE]  register the service "fbgate"
//                                            (started with Windows), after
//                                            checking FILE
//   fbgate --remove-service                   stop it if it runs, unregister it
//   fbgate --service --config FILE            what the SCM runs: the gateway of
//                                            FILE until the SCM stops it
// FILE defaults to %ProgramData%\fbgate\gateway.json. The service runs in
// FILE's folder (relative paths in FILE, a history file say, lie beside it)
// and logs to fbgate.log there.
#ifndef FBGATE_WINDOWS_SERVICE_H
#define FBGATE_WINDOWS_SERVICE_H

#include <QString>
#include <QStringList>

namespace fbgate {

// The service's name for sc and the Services console.
inline constexpr const char *kServiceName = "fbgate";

// The default configuration file: %ProgramData%\fbgate\gateway.json.
QString DefaultServiceConfig();

// Handles the service options: -1 when args hold none of them (fbgate runs
// as a console program), else the exit status.
int RunServiceCommand(const QStringList &args);

} // namespace fbgate

#endif
