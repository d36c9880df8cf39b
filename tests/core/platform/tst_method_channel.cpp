/*
 * Checks a method channel from the caller's side: a call without a handler must end as not
 * implemented, and with one it must bring back the handler's reply, success or error. waitTask
 * turns each returned coroutine into its finished reply before anything is compared.
 */
#include "core/platform/method_channel.h"
#include "wait_task.h"

#include <QCoro/QCoroTask>
#include <QTest>

using namespace kv;
using kv::test::waitTask;

class TestMethodChannel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void noHandlerIsNotImplemented()
    {
        MethodChannel channel(QStringLiteral("test/none"));
        const MethodReply r = waitTask(channel.invokeMethod(QStringLiteral("x")));
        QVERIFY(r.isNotImplemented());
    }

    void handlerAnswers()
    {
        MethodChannel &channel = MethodChannel::named(QStringLiteral("test/echo"));
        // Compared by address: a handler set through one reference has to serve calls made through
        // another lookup of the same name.
        QCOMPARE(&channel, &MethodChannel::named(QStringLiteral("test/echo")));
        channel.setMethodCallHandler([](QString method, QVariant args) -> QCoro::Task<MethodReply> {
            if (method == QLatin1String("echo"))
                co_return MethodReply::success(args);
            co_return MethodReply::error(QStringLiteral("args"), QStringLiteral("path required"));
        });
        MethodReply r = waitTask(channel.invokeMethod(QStringLiteral("echo"), 42));
        QVERIFY(r.isSuccess());
        QCOMPARE(r.value.toInt(), 42);
        r = waitTask(channel.invokeMethod(QStringLiteral("other")));
        QVERIFY(r.isError());
        QCOMPARE(r.code, QStringLiteral("args"));
    }
};

QTEST_GUILESS_MAIN(TestMethodChannel)
#include "tst_method_channel.moc"
