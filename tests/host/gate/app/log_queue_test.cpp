// fbgate's log queue: lines keep their order across stdout and stderr, a
// stalled output never stalls whoever logs, and what it cannot hold is
// counted and said.
#include "host/gate/app/log_queue.h"

#include <QElapsedTimer>
#include <QString>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

TEST(LogQueue, LinesKeepTheirOrderAcrossBothStreams) {
    FILE *f = tmpfile();
    ASSERT_TRUE(f);
    {
        fbgate::LogQueue logs;
        // Both "streams" are the same file here, so the order is seen.
        for (int i = 0; i < 1000; ++i)
            logs.Write(f, QString("line %1\n").arg(i));
        logs.Flush();
        EXPECT_EQ(logs.Dropped(), 0u);
    }
    rewind(f);
    char buf[64];
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(fgets(buf, sizeof buf, f)) << i;
        EXPECT_EQ(std::string(buf), QString("line %1\n").arg(i).toStdString());
    }
    EXPECT_FALSE(fgets(buf, sizeof buf, f));
    fclose(f);
}

TEST(LogQueue, AStalledOutputDoesNotStallTheCallerAndDropsAreSaid) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *w = fdopen(fds[1], "w");
    ASSERT_TRUE(w);
    std::string read;
    {
        fbgate::LogQueue logs;
        // Nobody reads the pipe yet: the log thread blocks in its write
        // once the pipe's buffer is full.
        const QString line = QString(1023, 'x') + "\n";
        QElapsedTimer t;
        t.start();
        const int lines = 6 * 1024; // 6 MiB, more than the queue holds
        for (int i = 0; i < lines; ++i)
            logs.Write(w, line);
        EXPECT_LT(t.elapsed(), 2000) << "Write waited for the output";
        const uint64_t dropped = logs.Dropped();
        EXPECT_GT(dropped, 0u);
        EXPECT_LT(dropped, static_cast<uint64_t>(lines));
        // Now the output moves again: everything kept is written, and the
        // drops are said.
        std::thread reader([&] {
            char buf[65536];
            for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
                read.append(buf, static_cast<size_t>(n));
        });
        logs.Flush();
        logs.Write(w, "last\n");
        logs.Flush();
        fclose(w); // the reader sees the end
        reader.join();
        const std::string note =
            QString("fbgate: %1 log lines dropped: the output did not keep up\n").arg(dropped).toStdString();
        EXPECT_NE(read.find(note), std::string::npos)
            << read.substr(read.size() > 200 ? read.size() - 200 : 0);
        EXPECT_EQ(read.size(), (lines - dropped) * 1024 + note.size() + 5);
        EXPECT_EQ(read.substr(read.size() - 5), "last\n");
    }
    ::close(fds[0]);
}

} // namespace
