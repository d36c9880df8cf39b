/*
 * Checks how the active project's folder is worked out from the open conversation, its stored path
 * and bookmark, and the platform host's answer. Each row installs a host handler, stores a profile
 * and a conversation in the database, makes that conversation the active one if asked, and then
 * reads activeProjectRootProvider after waiting for it to load. The handler takes its answer from
 * the global g_hostAnswer, so that must be set before the provider is read.
 */
#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"
#include "core/platform/method_channel.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "tools/state/active_project.h"
#include "new_id.h"
#include "wait_task.h"

#include <QElapsedTimer>
#include <QTest>

using namespace kv;
using kv::test::newId;

namespace {

// What the test host answers to "resolveBookmark".
QString g_hostAnswer;

QCoro::Task<MethodReply> host(QString method, QVariant args)
{
    if (method != QLatin1String("resolveBookmark") || g_hostAnswer == QLatin1String("none"))
        co_return MethodReply::notImplemented();
    if (g_hostAnswer == QLatin1String("error"))
        co_return MethodReply::error(QStringLiteral("bookmark"), QStringLiteral("The file couldn't be opened."));
    Q_UNUSED(args);
    co_return MethodReply::success(QVariantMap{{QStringLiteral("path"), g_hostAnswer}, {QStringLiteral("stale"), false}});
}

} // namespace

class TestActiveProject : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void projectRoot_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<QString>("path");     // "-": none
        QTest::addColumn<QString>("bookmark"); // "-": none
        QTest::addColumn<QString>("answer");   // the host's: "none" (no handler), "error" or a path
        QTest::addColumn<QString>("expected"); // "-": none, "error", or the folder

        // The path is stored, but its conversation isn't the active one, so there is no root.
        QTest::newRow("nothing open") << false << "/p" << "-" << "none" << "-";
        QTest::newRow("no project") << true << "-" << "-" << "none" << "-";
        // The host would answer with another folder; getting "/p" back shows that its answer isn't
        // used without a bookmark.
        QTest::newRow("no bookmark") << true << "/p" << "-" << "/elsewhere" << "/p";
        // An empty bookmark counts as none: the error the host would give doesn't come through.
        QTest::newRow("empty bookmark") << true << "/p" << "" << "error" << "/p";
        // With no handler the stored path stands in, whereas a host that answers with an error
        // makes the root an error instead.
        QTest::newRow("no host") << true << "/p" << "Ym0=" << "none" << "/p";
        QTest::newRow("host resolves") << true << "/p" << "Ym0=" << "/resolved" << "/resolved";
        QTest::newRow("host cannot resolve") << true << "/p" << "Ym0=" << "error" << "error";
    }

    void projectRoot()
    {
        QFETCH(bool, open);
        QFETCH(QString, path);
        QFETCH(QString, bookmark);
        QFETCH(QString, answer);
        QFETCH(QString, expected);

        test::DataFolder data;
        auto &channel = MethodChannel::named(QString::fromLatin1(kNativeChannelName));
        g_hostAnswer = answer;
        channel.setMethodCallHandler(answer == QLatin1String("none") ? MethodChannel::Handler() : host);

        const auto db = databaseProvider.read();
        const QDateTime now = QDateTime::currentDateTime();
        const QString profileId = newId();
        const auto profile =
            ProfilePatch::insert(profileId, QStringLiteral("P"), QStringLiteral("http://127.0.0.1:9"), now, now);
        const QString conversationId = newId();
        ConversationPatch c = ConversationPatch::insert(conversationId, profileId, now, now);
        if (path != QLatin1String("-"))
            c.projectPath = std::optional(path);
        // "-" leaves the field unset, while an empty string is stored as an empty bookmark; each
        // case has its own row.
        if (bookmark != QLatin1String("-"))
            c.projectBookmark = std::optional(bookmark);
        test::waitTask(db->upsertProfile(profile));
        test::waitTask(db->insertConversation(c));

        if (open) {
            activeConversationIdProvider.notifier().setState(conversationId);
            // The conversation is loaded first, so the wait below begins with the stored path at
            // hand.
            QTRY_VERIFY(conversationProvider(conversationId).read().hasData());
        }
        (void)QTest::qWaitFor([] { return !activeProjectRootProvider.read().isLoading(); }, 5000);
        const auto root = activeProjectRootProvider.read();
        if (expected == QLatin1String("error")) {
            QVERIFY(root.hasError());
            QCOMPARE(root.errorMessage(), QStringLiteral("The file couldn't be opened."));
        } else {
            QVERIFY(root.hasData());
            // No project is a successful answer holding nullopt, so that case passes hasData()
            // too.
            const std::optional<QString> want = expected == QLatin1String("-") ? std::nullopt : std::optional(expected);
            QCOMPARE(*root.valueOrNull(), want);
        }
        // The handler sits on a channel looked up by name, so it is taken off again at the end of
        // the row.
        channel.setMethodCallHandler({});
    }
};

QTEST_GUILESS_MAIN(TestActiveProject)
#include "tst_active_project.moc"
