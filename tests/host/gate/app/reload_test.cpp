// SIGHUP's reload, in-process: RunGate on the embedded simulator with a
// file, the file replaced by one with errors (refused with each of them,
// the gateway still serving) and then by a sound one (checked, taken up
// at the next start), each after the reload flag is raised.
#include "host/gate/app/app.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

namespace {

void Write(const QString &path, const QByteArray &text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

QString ReadAll(FILE *f) {
    fflush(f);
    rewind(f);
    QByteArray b;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.append(buf, static_cast<int>(n));
    return QString::fromUtf8(b);
}

// Waits until the log holds `text` (or 5 s pass).
bool WaitFor(FILE *log, const QString &text) {
    for (int i = 0; i < 100; ++i) {
        if (ReadAll(log).contains(text)) return true;
        QThread::msleep(50);
    }
    return false;
}

TEST(GateReload, ABadFileIsRefusedAndTheGatewayKeepsServing) {
    QTemporaryDir dir;
    const QString path = dir.filePath("gate.json");
    Write(path, R"({"driver": ")" FATEKFB_LIBRARY_PATH R"(", "poll": [{"tags": ["D0:4"]}],
                    "modbus": {"listen": "127.0.0.1:0"}})");
    FILE *out = tmpfile(), *err = tmpfile();
    ASSERT_TRUE(out && err);
    std::atomic<bool> stop{false}, reload{false};
    int status = -1;
    std::thread gate([&] { status = fbgate::RunGate({"--config", path}, out, err, &stop, &reload); });
    EXPECT_TRUE(WaitFor(err, "fbgate: serving ")) << ReadAll(err).toStdString();

    Write(path, "{\"poll\": [{\"tags\": [\"D0:4\", \"Q9\"]}],\n \"modbus\": {\"listen\": 5}}");
    reload = true;
    EXPECT_TRUE(WaitFor(err, "reload refused: 2 errors in " + path + "; the running configuration is kept"))
        << ReadAll(err).toStdString();
    const QString log = ReadAll(err);
    EXPECT_TRUE(log.contains("reload refused: " + path + ":1: poll[0].tags[1]: bad tag \"Q9\""))
        << log.toStdString();
    EXPECT_TRUE(log.contains("reload refused: " + path + ":2: modbus.listen: must be a non-empty text"))
        << log.toStdString();

    Write(path, R"({"poll": [{"tags": ["D0:8"]}], "modbus": {"listen": "127.0.0.1:0"}})");
    reload = true;
    EXPECT_TRUE(WaitFor(err, "reload: " + path + " checks out")) << ReadAll(err).toStdString();

    // Still serving: the exit report counts poll cycles run after both reloads.
    stop = true;
    gate.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(ReadAll(err).contains("PLC answering")) << ReadAll(err).toStdString();
    fclose(out);
    fclose(err);
}

} // namespace
