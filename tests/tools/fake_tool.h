/*
 * Provides a scripted tool for tests of code that runs tools. A test sets the public fields first,
 * hands the tool over, and afterwards reads what execute recorded. The overrides mostly return
 * those fields, while behaviour selects how execute ends: with an answer, an exception, a long
 * wait or a cancelled token.
 */
#pragma once
#include "tools/tool.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

#include <memory>

namespace kv::test {

// A tool whose behaviour the test sets through plain fields.
class FakeTool : public Tool {
public:
    // HangUntilCancelled and CancelThenAnswer use context.cancel without a check, so they need a
    // context that carries a token.
    enum class Behaviour { Answer, Hang, HangUntilCancelled, Throw, ThrowTimeout, CancelThenAnswer };

    explicit FakeTool(QString name) : m_name(std::move(name)) {}

    Behaviour behaviour = Behaviour::Answer;
    QString answer = QStringLiteral("ok");
    // The empty key equals what actionOf returns while actionKey is unset.
    TierMap tiers = {{QString(), Tier::allow}};
    QString actionKey;                 // argument that names the action, if any
    std::optional<QString> refusal;    // what precheck says
    bool sessionOk = true;
    bool trims = true;
    std::chrono::milliseconds limit{60000};
    QString limitKey;                  // argument holding the call's own limit in seconds, if any

    // What the tool saw and did.
    int runs = 0;
    // Set only by HangUntilCancelled, after its extra wait, so a test can tell that the coroutine
    // went on to its end after the cancel.
    bool finishedLate = false;
    ToolContext lastContext;
    ToolArgs lastArguments;

    QString name() const override { return m_name; }
    QString description() const override { return QStringLiteral("A test tool."); }
    ToolArgs parameters() const override { return ToolArgs{{"type", "object"}}; }
    std::optional<QString> precheck(const ToolArgs &) const override { return refusal; }
    QString actionOf(const ToolArgs &args) const override
    {
        // The temporary from toUtf8 lives until the end of the full expression, so the pointer is
        // valid throughout the argString call.
        return actionKey.isEmpty() ? QString() : argString(args, actionKey.toUtf8().constData());
    }
    TierMap defaultTiers() const override { return tiers; }
    bool sessionAllowable(const ToolArgs &) const override { return sessionOk; }
    std::chrono::milliseconds timeout() const override { return limit; }
    std::chrono::milliseconds timeout(const ToolArgs &args) const override
    {
        // args is const, so indexing cannot add a missing key and the contains check has to come
        // first. With limitKey "wait" and {"wait": 5} the result is 5000 ms; without the key it is
        // limit.
        if (limitKey.isEmpty() || !args.contains(limitKey.toStdString()))
            return limit;
        return std::chrono::seconds(args[limitKey.toStdString()].get<int>());
    }
    bool trimsOutput() const override { return trims; }

    QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override
    {
        // Recorded before the switch, so runs that hang or throw are counted too.
        ++runs;
        lastContext = context;
        lastArguments = arguments;
        switch (behaviour) {
        case Behaviour::Answer:
            break;
        case Behaviour::Hang: {
            // Waits an hour without looking at the token, so in practice only the caller's own
            // limit ends the wait.
            QTimer never;
            never.setSingleShot(true);
            never.start(std::chrono::hours(1));
            co_await never;
            break;
        }
        case Behaviour::HangUntilCancelled: {
            // Keeps going a while after its token fires, like a tool cleaning up.
            while (!context.cancel->cancelled())
                co_await QCoro::sleepFor(std::chrono::milliseconds(20));
            co_await QCoro::sleepFor(std::chrono::milliseconds(200));
            finishedLate = true;
            break;
        }
        case Behaviour::Throw:
            // Thrown inside a coroutine, so the exception surfaces where the task is awaited.
            throw std::runtime_error("boom: disk full");
        case Behaviour::ThrowTimeout:
            throw ToolTimeoutException();
        case Behaviour::CancelThenAnswer:
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
            // The token is cancelled from inside the run, yet a normal answer still follows, which
            // lets a test see which of the two the caller honours.
            context.cancel->cancel();
            break;
        }
        ToolResult r;
        r.content = answer;
        r.sources = {QStringLiteral("https://example.org/")};
        co_return r;
    }

private:
    QString m_name;
};

inline std::shared_ptr<FakeTool> fakeTool(const QString &name)
{
    return std::make_shared<FakeTool>(name);
}

} // namespace kv::test
