#include "fbsim.h"

namespace fbsim {

struct Server::Impl {
    Simulator &sim;
    Kind kind;
    QString address;
    uint16_t port;
};

Server::Server(Simulator &sim, Kind kind, const QString &address, uint16_t port)
    : impl(new Impl{sim, kind, address, port}) {}
Server::~Server() {
    Stop();
}
bool Server::Start(QString *error) {
    if (error) *error = QStringLiteral("not available yet");
    return false;
}
void Server::Stop() {}
uint16_t Server::Port() const {
    return impl->port;
}
QString Server::PtyPath() const {
    return QString();
}

} // namespace fbsim
