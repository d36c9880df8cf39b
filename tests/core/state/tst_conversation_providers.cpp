/*
 * Writes rows to a real database and checks that the conversation, message and attachment
 * providers show them. Each test starts with a new data folder holding one profile and one
 * conversation, and adds messages and attachments through the helpers. A first read goes through
 * settled; later writes must reach the same provider without being invalidated, so those checks
 * retry until the new row appears.
 */
#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"
#include "data_folder.h"
#include "profile_rows.h"

#include <QElapsedTimer>
#include <QTest>
#include "settled.h"

using namespace kv;
using namespace kv::test;

namespace {

QStringList idsOf(const QList<Attachment> &list)
{
    QStringList ids;
    for (const Attachment &a : list)
        ids << a.id;
    return ids;
}

} // namespace

// A conversation, its messages and their attachments as shared state over a real store.
class TestConversationProviders : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<DataFolder> m_data;
    std::shared_ptr<AppDatabase> m_db;
    QString m_conversation;

    // seq is the message's place in the conversation; the tests count up from 1 and expect that
    // order back.
    QString addMessage(qint64 seq)
    {
        const QString id = newId();
        const QDateTime now = QDateTime::currentDateTime();
        MessagePatch m = MessagePatch::insert(id, m_conversation, seq, MessageRole::User, now, now);
        m.content = QStringLiteral("message %1").arg(seq);
        waitTask(m_db->insertMessage(m));
        return id;
    }

    // Adds the row alone. No file is written, so the size of 3 and the stored name stand for
    // nothing on disk.
    QString addAttachment(const QString &messageId, const QString &name)
    {
        const QString id = newId();
        waitTask(m_db->insertAttachment(AttachmentPatch::insert(id, messageId, QStringLiteral("file"), name,
                                                                     QStringLiteral("text/plain"), 3, id + QStringLiteral(".txt"),
                                                                     QDateTime::currentDateTime())));
        return id;
    }

private Q_SLOTS:
    void init()
    {
        // The data folder has to exist before the provider is read, since that read opens the
        // database.
        m_data = std::make_unique<DataFolder>();
        m_db = databaseProvider.read();
        // The conversation refers to a profile, so that row goes in first.
        const QString profile = addProfile(*m_db, QStringLiteral("P"), QStringLiteral("http://127.0.0.1:9"),
                                           QStringLiteral("openAi"));
        m_conversation = newId();
        const QDateTime now = QDateTime::currentDateTime();
        waitTask(m_db->insertConversation(ConversationPatch::insert(m_conversation, profile, now, now)));
    }

    void cleanup()
    {
        // The test's hold on the database is given up before the folder goes.
        m_db.reset();
        m_data.reset();
    }

    void conversationRowOrNone()
    {
        const auto row = settled(conversationProvider(m_conversation));
        QVERIFY(row.hasData());
        // Two layers: the outer value says that loading is done, the inner optional whether the
        // row exists. An unknown id is therefore data with an empty optional, not an error.
        QCOMPARE(row.valueOrNull()->value().id, m_conversation);
        const auto none = settled(conversationProvider(newId()));
        QVERIFY(none.hasData());
        QCOMPARE(*none.valueOrNull(), std::optional<Conversation>());
        QCOMPARE(settled(allConversationsProvider).valueOr({}).size(), 1);
    }

    void messagesFollowWrites()
    {
        const QString first = addMessage(1);
        const QString second = addMessage(2);
        QCOMPARE(settled(messagesProvider(m_conversation)).valueOr({}).size(), 2);
        const QString third = addMessage(3);
        QTRY_COMPARE(messagesProvider(m_conversation).read().valueOr({}).size(), 3);
        QStringList ids;
        for (const Message &m : messagesProvider(m_conversation).read().valueOr({}))
            ids << m.id;
        QCOMPARE(ids, (QStringList{first, second, third}));
    }

    void attachmentsByMessage()
    {
        const QString withTwo = addMessage(1);
        const QString without = addMessage(2);
        const QString withOne = addMessage(3);
        const QString a = addAttachment(withTwo, QStringLiteral("a.txt"));
        const QString b = addAttachment(withTwo, QStringLiteral("b.txt"));
        const QString c = addAttachment(withOne, QStringLiteral("c.txt"));

        const auto byMessage = settled(conversationAttachmentsProvider(m_conversation)).valueOr({});
        QCOMPARE(byMessage.keys().size(), 2);
        // A message without attachments has no key at all, rather than an empty list.
        QVERIFY(!byMessage.contains(without));
        QStringList two = idsOf(byMessage.value(withTwo));
        // The ids are random and the order of the two rows is not part of the check, so both sides
        // are sorted.
        two.sort();
        QStringList expected{a, b};
        expected.sort();
        QCOMPARE(two, expected);
        QCOMPARE(idsOf(byMessage.value(withOne)), QStringList{c});

        const QString d = addAttachment(without, QStringLiteral("d.txt"));
        // value() gives an empty list while the key is missing, so the retry can simply compare
        // until the row arrives.
        QTRY_COMPARE(idsOf(conversationAttachmentsProvider(m_conversation).read().valueOr({}).value(without)),
                     QStringList{d});
    }
};

QTEST_GUILESS_MAIN(TestConversationProviders)
#include "tst_conversation_providers.moc"
