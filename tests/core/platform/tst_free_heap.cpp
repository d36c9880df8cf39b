#include "core/platform/free_heap.h"

#include <QTest>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace kv;

namespace {

// The resident kilobytes of the mapping that holds address, from /proc/self/smaps.
long residentKbAt(const void *address)
{
    const auto at = uintptr_t(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t from = 0;
        uintptr_t to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            inside = at >= from && at < to;
            continue;
        }
        if (inside && line.rfind("Rss:", 0) == 0)
            return std::stol(line.substr(4));
    }
    return -1;
}

// Writes to every page of kilobytes of stack below the caller.
[[gnu::noinline]] int touchStack(int kilobytes)
{
    volatile char block[16 * 1024];
    std::memset(const_cast<char *>(block), 1, sizeof block);
    return kilobytes <= 16 ? block[0] : block[1] + touchStack(kilobytes - 16);
}

} // namespace

class TestFreeHeap : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void unusedStackPagesGoBack()
    {
        long touched = 0;
        long returned = 0;
        long afterReuse = 0;
        std::thread worker([&] {
            const char here = 0;
            (void)touchStack(1024);
            touched = residentKbAt(&here);
            returnUnusedStack();
            returned = residentKbAt(&here);
            // The pages come back zeroed and usable when the next deep call needs them.
            (void)touchStack(1024);
            afterReuse = residentKbAt(&here);
        });
        worker.join();
        QVERIFY2(touched >= 1024, qPrintable(QString::number(touched)));
        QVERIFY2(returned < touched - 900, qPrintable(QStringLiteral("%1 -> %2").arg(touched).arg(returned)));
        QVERIFY2(afterReuse >= 1024, qPrintable(QString::number(afterReuse)));
    }

    void callerFramesSurvive()
    {
        // What the caller keeps on its stack is untouched by the release.
        std::thread worker([] {
            char kept[8192];
            std::memset(kept, 0x5a, sizeof kept);
            (void)touchStack(512);
            returnUnusedStack();
            for (const char c : kept)
                QCOMPARE(c, char(0x5a));
        });
        worker.join();
    }
};

QTEST_GUILESS_MAIN(TestFreeHeap)
#include "tst_free_heap.moc"
