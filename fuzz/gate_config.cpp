// Fuzz target: fbgate's configuration file: the scanner that finds the line
// of every field (JsonLines) and the whole load (LoadConfig, through a file
// in /dev/shm, or the temporary folder where there is none).
//
// Checked: every line the scanner gives lies within the text; a load that
// fails says at least one error, each naming the file; one that succeeds
// gives tags of at most the driver's 254 answering stations.
#include "fuzz/gate_check.h"
#include "host/gate/app/config.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray text(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const int lines = 1 + text.count('\n');
    const QHash<QString, int> at = fbgate::JsonLines(text);
    for (auto it = at.begin(); it != at.end(); ++it)
        GATE_CHECK(it.value() >= 1 && it.value() <= lines);

    // A file of its own, written with the C library (nothing of Qt's
    // kept between runs).
    static const std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string path = dir + "/fbgate-fuzz-XXXXXX";
    const int fd = mkstemp(&path[0]);
    if (fd < 0) return 0;
    const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    struct Remove {
        const std::string &path;
        ~Remove() { unlink(path.c_str()); }
    } remove{path};
    if (!written) return 0;
    const QString fileName = QString::fromStdString(path);
    fbgate::GateConfig config;
    QStringList errors;
    if (fbgate::LoadConfig(fileName, &config, &errors)) {
        for (const fbgate::PollGroup &g : config.gate.groups)
            for (const fbhost::Tag &t : g.tags)
                GATE_CHECK(t.station >= 0 && t.station <= 254);
    } else {
        GATE_CHECK(!errors.isEmpty());
        for (const QString &e : errors)
            GATE_CHECK(e.startsWith(fileName));
    }
    return 0;
}
