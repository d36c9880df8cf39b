/*
 * Puts message tiles with attachment rows into real windows and checks their layout, thumbnails,
 * dialogs, opening, revealing and saving. One database, native channel, bridge and attachment
 * service are built once and shared, while the recorded host calls and save offers are cleared
 * before each test and data row. A typical test stores a fixture through the service, writes a row
 * for it, reads that row back and hands it to a MessageTile inside a TileWindow. Requests that
 * would leave the application end in recorders: the channel handler and an injected save dialog.
 * Expected results are polled for with the QTRY macros, and where a late result could still
 * arrive, the workers are settled before its absence is checked.
 */
#include "core/state/attachment_service.h"
#include "core/platform/method_channel.h"
#include "core/platform/native_bridge.h"
#include "data/app_database.h"
#include "features/chat/transcript/attachment_dialogs.h"
#include "ui/attachment_files.h"
#include "ui/chat_colors.h"
#include "ui/file_icon.h"
#include "features/chat/transcript/message_attachments.h"
#include "features/chat/transcript/message_tile.h"
#include "features/chat/transcript/output_files.h"
#include "ui/thumbnail_loader.h"
#include "ui/toast.h"
#include "new_id.h"
#include "screenshots.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"
#include "held_store.h"
#include "wait_task.h"
#include "workers_settled.h"
#include "dialog_shot.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

using namespace kv;
using kv::test::newId;

namespace {

// One fixed local time for the stored rows and the tiles, so nothing shown or stored from it
// depends on the clock.
const QDateTime kT0 = QDateTime(QDate(2026, 3, 2), QTime(9, 41));

// A fixture that cannot be opened gives an empty array and no failure here, so a wrong name shows
// up only later, in whichever check uses the bytes.
QByteArray fixtureBytes(const QString &name)
{
    QFile f(test::dataPath(QStringLiteral("chat/attachments/") + name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Compares channel by channel and ignores alpha, because JPEG compression and scaling shift
// colours slightly. Against (220, 40, 40) the default tolerance accepts red from 180 up and green
// and blue up to 80, so the fixture's blue (40, 70, 220) is clearly rejected.
bool near(QColor a, QColor b, int tolerance = 40)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

// One tile on a page of the theme's window colour, laid out at a width.
struct TileWindow {
    QWidget window;
    QVariantMap state;
    // A child of window, which deletes it; that is why a plain pointer is enough.
    MessageTile *tile = nullptr;

    TileWindow(const MessageTileData &data, std::shared_ptr<AttachmentFiles> files, int width = 900, bool dark = true)
    {
        // The theme, the page colour and the tile's ChatColors are all chosen from the same flag,
        // so they cannot disagree.
        applyKvTheme(kvThemeData(dark ? Brightness::Dark : Brightness::Light));
        QPalette pal = window.palette();
        pal.setColor(QPalette::Window, dark ? KvColors::dark().bg : KvColors::light().bg);
        window.setPalette(pal);
        window.setAutoFillBackground(true);
        MessageTileActions actions;
        actions.files = std::move(files);
        tile = new MessageTile(data, &state, dark ? ChatColors::forDark() : ChatColors::forLight(), actions, &window);
        // Sizes the tile before the window is shown, so it already has its real geometry when it
        // is first painted.
        resize(width);
        window.show();
    }
    // The tile gets exactly the height it asks for at this width, but the window is never lower
    // than 620 px. A tile 150 px high sits in a 620 px window and one of 900 px in a 900 px
    // window, which leaves room for dialogs such as the one with a 480 px text box.
    void resize(int width)
    {
        const int h = tile->heightAtWidth(width);
        tile->setGeometry(0, 0, width, h);
        window.resize(width, qMax(h, 620));
    }
};

} // namespace

// Members are declared in the order they depend on each other and destroyed in reverse: the
// service uses the bridge, the bridge is built from the channel, and the database lives in m_dir.
// Keep that order when adding members.
class TstAttachmentViewsGui : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<AppDatabase> m_db;
    std::unique_ptr<MethodChannel> m_channel;
    std::shared_ptr<NativeBridge> m_bridge;
    std::shared_ptr<AttachmentService> m_service;
    // The one conversation that newMessage adds rows to; initTestCase sets it, so no message can
    // be stored earlier.
    QString m_chat;
    // Runs on through all tests and is not reset by init, because they share one conversation and
    // each message needs its own position in it.
    qint64 m_seq = 0;
    QStringList m_calls; // "<method> <path>" as the host received them
    // One entry per offered save, as "title|name|mime", for example "Save
    // turned.jpg|turned.jpg|image/jpeg".
    QStringList m_saveOffers;
    std::optional<QString> m_saveTo; // where the save dialog writes; none: cancelled

    // Each call gives a new AttachmentFiles on the shared service and bridge, with the system save
    // dialog replaced by one that records the offer and answers from m_saveTo without user input.
    std::shared_ptr<AttachmentFiles> files()
    {
        // The dialog keeps pointers to the members, not copies, so it reads m_saveTo when a save
        // runs and a test may set the target after building the tile. The test object must outlive
        // every AttachmentFiles made here.
        auto *offers = &m_saveOffers;
        auto *target = &m_saveTo;
        SaveFileDialog dialog = [offers, target](QWidget *, QByteArray bytes, QString name, QString mime,
                                                 QString title) -> QCoro::Task<std::optional<QString>> {
            *offers << title + QLatin1Char('|') + name + QLatin1Char('|') + mime;
            // A failed write is answered like a cancelled dialog. The target is tested first, so
            // an unset one is never dereferenced.
            if (!*target || !AttachmentFiles::writeFile(**target, bytes))
                co_return std::nullopt;
            const QString chosen = **target; // co_return takes its value by move
            co_return chosen;
        };
        return std::make_shared<AttachmentFiles>(m_service, m_bridge, dialog);
    }

    // A stored message row of the test's conversation, for attachment rows to belong to.
    QString newMessage()
    {
        // All messages carry the same time, so m_seq alone tells their order: the first gets 0,
        // the next 1.
        const QString id = newId();
        MessagePatch c = MessagePatch::insert(id, m_chat, m_seq++, MessageRole::User, kT0, kT0);
        // Waits for the insert, so the returned id already names a stored row when an attachment
        // refers to it.
        test::waitTask(m_db->insertMessage(c));
        return id;
    }

    // Stores a fixture the way the composer does and keeps its row for a message; the row comes back from the database.
    Attachment store(const QString &messageId, const QString &fixture, std::optional<QString> kind = std::nullopt)
    {
        // The import writes the file into the service's folder and works out type, size and
        // extracted text; the row is built from that answer and not from values made up by the
        // test.
        const PendingAttachment p =
            test::waitTask(m_service->importBytes(fixtureBytes(fixture), fixture, true));
        // Without an override the service's own kind is kept: "image" for hills.png, "file" for
        // notes.txt. Passing "output" turns the same stored file into one produced by a reply.
        return insert(messageId, kind.value_or(p.kind), p.name, p.mime, p.sizeBytes, p.storedPath, p.extractedText,
                      p.truncated, p.error);
    }

    // Writes a row with whatever values it is given and does not need a file behind storedPath,
    // which is how the tests get rows for absent, linked or outside files. The row is read back,
    // so the tile is fed what the database kept.
    Attachment insert(const QString &messageId, const QString &kind, const QString &name, const QString &mime,
                      qint64 size, const QString &storedPath, std::optional<QString> text = std::nullopt,
                      bool truncated = false, std::optional<QString> error = std::nullopt)
    {
        const QString id = newId();
        AttachmentPatch c = AttachmentPatch::insert(id, messageId, kind, name, mime, size, storedPath, kT0);
        c.extractedText = text;
        c.textTruncated = truncated;
        c.extractError = error;
        test::waitTask(m_db->insertAttachment(c));
        // The query returns every attachment of the message, and several tests put three on one
        // message, so the new row is picked out by its id.
        const QList<Attachment> rows = test::waitTask(m_db->getAttachments(messageId));
        for (const Attachment &a : rows) {
            if (a.id == id)
                return a;
        }
        // Reached only if the row did not come back; the caller then gets a default Attachment and
        // fails in its own checks.
        return {};
    }

    // Fills the tile's data directly, without reading the message row. The text and role therefore
    // need not match what newMessage stored; only the id is tied to the database, through the
    // first attachment.
    MessageTileData message(MessageRole role, const QString &text, QList<Attachment> attachments)
    {
        MessageTileData m;
        // Has to come before the list is moved into m.attachments below, since the id is taken
        // from its first element.
        m.id = attachments.isEmpty() ? newId() : attachments.first().messageId;
        m.conversationId = QStringLiteral("c1");
        m.role = role;
        m.content = text;
        m.status = MessageStatus::Complete;
        m.createdAt = kT0;
        m.attachments = std::move(attachments);
        return m;
    }

    // A stored name of the service's own form whose file is a link to a picture outside the folder.
    QString linkedOutside()
    {
        // The path is the same on every call and the file is written anew, so links made by
        // earlier calls keep leading to a readable picture.
        const QString outside = m_dir.filePath(QStringLiteral("outside.png"));
        QFile::remove(outside);
        QFile f(outside);
        f.open(QIODevice::WriteOnly);
        f.write(fixtureBytes(QStringLiteral("hills.png")));
        f.close();
        // QFile::link does not overwrite, so each call needs a name of its own.
        const QString name = newId() + QStringLiteral(".png");
        // The link's name looks like any other stored file; only resolving it shows that it leads
        // out of the folder.
        QFile::link(outside, m_service->rootDir() + QLatin1Char('/') + name);
        return name;
    }

private Q_SLOTS:
    // QtTest runs this once, before the first test. The steps build on each other: home and names,
    // database, channel, bridge, service, then the profile and conversation that messages need.
    void initTestCase()
    {
        // Comes first, so that anything built afterwards that looks up a path under the home finds
        // the isolated one.
        test::isolateHome();
        // Qt builds the application data path from organization and application name; an empty
        // organization leaves that level out.
        QCoreApplication::setApplicationName(QStringLiteral("korvane"));
        QCoreApplication::setOrganizationName(QString());
        m_db = std::make_unique<AppDatabase>(m_dir.filePath(QStringLiteral("korvane.sqlite")));
        m_channel = std::make_unique<MethodChannel>(QStringLiteral("test/native"));
        auto *calls = &m_calls;
        m_channel->setMethodCallHandler([calls](QString method, QVariant arguments) -> QCoro::Task<MethodReply> {
            // Other methods are answered as not implemented and not recorded, so m_calls holds
            // nothing but open and reveal requests.
            if (method != QLatin1String("openPath") && method != QLatin1String("revealInFinder"))
                co_return MethodReply::notImplemented();
            *calls << method + QLatin1Char(' ') + arguments.toMap().value(QStringLiteral("path")).toString();
            co_return MethodReply::success();
        });
        // The bridge talks to the test channel, so its open and reveal requests end in the handler
        // above and no file manager starts.
        m_bridge = std::make_shared<NativeBridge>(*m_channel);
        m_service = std::make_shared<AttachmentService>(m_bridge);
        // The profile is stored before the conversation, which refers to it by id.
        const QString profile = newId();
        test::waitTask(m_db->upsertProfile(
            ProfilePatch::insert(profile, QStringLiteral("p"), QStringLiteral("http://h"), kT0, kT0)));
        m_chat = newId();
        test::waitTask(m_db->insertConversation(ConversationPatch::insert(m_chat, profile, kT0, kT0)));
    }

    // QtTest calls this before every test function and again before each data row. The recorders
    // start empty and a save counts as cancelled until a test sets m_saveTo; the database, the
    // stored files and m_seq carry over.
    void init()
    {
        m_calls.clear();
        m_saveOffers.clear();
        m_saveTo.reset();
    }

    // The rows fix an order of precedence: a telling MIME type decides first, and the extension
    // counts only when the type is a vague one such as text/plain or application/octet-stream.
    void fileIcons_data()
    {
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("name");
        // The enum travels as an int, so it needs no metatype declaration for QFETCH.
        QTest::addColumn<int>("icon");
        QTest::newRow("pdf by type") << "application/pdf" << "x.bin" << int(FileIcon::Pdf);
        QTest::newRow("pdf type wins over extension") << "application/pdf" << "sheet.csv" << int(FileIcon::Pdf);
        QTest::newRow("image") << "image/webp" << "a.py" << int(FileIcon::Image);
        // The type says nothing here, so the extension decides, whatever its case.
        QTest::newRow("table, upper case") << "application/octet-stream" << "Q1.XLSX" << int(FileIcon::Table);
        QTest::newRow("document") << "application/rtf" << "letter.rtf" << int(FileIcon::Document);
        QTest::newRow("slides") << "application/octet-stream" << "deck.key" << int(FileIcon::Slides);
        QTest::newRow("code") << "text/plain" << "main.rs" << int(FileIcon::Code);
        // With "main.rs.txt" only "txt" is looked at, which has no icon of its own, although "rs"
        // in the row above gives the code icon.
        QTest::newRow("only the last extension counts") << "text/plain" << "main.rs.txt" << int(FileIcon::Generic);
        QTest::newRow("no dot") << "text/plain" << "Makefile" << int(FileIcon::Generic);
    }
    void fileIcons()
    {
        QFETCH(QString, mime);
        QFETCH(QString, name);
        QFETCH(int, icon);
        QCOMPARE(int(fileIcon(mime, name)), icon);
    }

    // The picture is decoded upright: the fixture is stored sideways with an orientation tag.
    void thumbnailsCoverTheirBoxUpright()
    {
        const Attachment turned = store(newMessage(), QStringLiteral("turned.jpg"));
        // confined answers with an optional path; dereferencing it is fine here because the file
        // was just stored in the folder.
        const QString path = *files()->confined(turned.storedPath);
        // Covering means filling the box and cropping the rest. The upright 32 × 64 picture grows
        // fivefold to 160 × 320, and a centred crop keeps rows 100 to 220, so the border between
        // red and blue falls at y = 60. Points at y 10 and 110 lie on either side of it; without
        // the turn both would lie in the same column of a left-right picture and show the same
        // colour.
        const QImage cover = decodeCover(path, MessageAttachments::kThumbnail);
        QCOMPARE(cover.size(), QSize(160, 120));
        // Stored 64 × 32, red left and blue right; shown 32 × 64, red on top and blue below.
        QVERIFY2(near(cover.pixelColor(80, 10), QColor(220, 40, 40)), qPrintable(cover.pixelColor(80, 10).name()));
        QVERIFY2(near(cover.pixelColor(80, 110), QColor(40, 70, 220)), qPrintable(cover.pixelColor(80, 110).name()));
        // The limit is an upper bound only: a picture smaller than 4096 is not enlarged, and its
        // sides are already swapped to the upright order.
        QCOMPARE(decodeWhole(path, 4096).size(), QSize(32, 64));
    }

    void userBubbleShowsPicturesAndChipsInOrder()
    {
        const QString msg = newMessage();
        const Attachment a = store(msg, QStringLiteral("hills.png"));
        const Attachment b = store(msg, QStringLiteral("turned.jpg"));
        const Attachment c = store(msg, QStringLiteral("notes.txt"));
        QCOMPARE(a.kind, QStringLiteral("image"));
        QCOMPARE(c.kind, QStringLiteral("file"));
        TileWindow w(message(MessageRole::User, QStringLiteral("What do these show?"), {a, b, c}), files());
        MessageAttachments *view = w.tile->attachmentsView();
        QVERIFY(view);
        QCOMPARE(view->attachments().size(), 3);
        // These rectangles are relative to the attachments view, not to the tile or the window.
        const QList<QRect> rects = view->itemRects();
        QCOMPARE(rects[0].size(), QSize(160, 120));
        QCOMPARE(rects[1].size(), QSize(160, 120));
        // QRect::right() is the last pixel inside, so 1 leads to the edge and 8 is the gap. A
        // first box from 0 to 159 puts the second at 168.
        QCOMPARE(rects[1].left(), rects[0].right() + 1 + 8);
        QCOMPARE(rects[2].left(), rects[1].right() + 1 + 8); // the chip fits on the line
        // Thumbnails are decoded on workers and arrive later, so this is polled.
        QTRY_VERIFY(view->hasPicture(0) && view->hasPicture(1));
        QVERIFY(!view->hasPicture(2));
        QCOMPARE(view->toolTipOf(2), QStringLiteral("Show extracted text"));
        // Inside the bubble, 10 px under the text, with 6 px below the row.
        const QRect bubble = w.tile->partRect(QStringLiteral("bubble"));
        const QRect att = w.tile->partRect(QStringLiteral("attachments"));
        QVERIFY(bubble.contains(att));
        QCOMPARE(bubble.bottom() - att.bottom(), 10);
        // One line of 120 px pictures plus the 6 px below it gives 126.
        QCOMPARE(att.height(), 120 + 6);
        // The bubble ends at the right edge of a centred column of at most 820 px, with at least
        // 48 px left over in total. For a 900 px tile the column is 820, the margin on each side
        // 40, and the last pixel 900 - 1 - 40 = 859.
        QCOMPARE(bubble.right(), w.tile->width() - 1 - (w.tile->width() - qMin(820, w.tile->width() - 48)) / 2);
        // The picture is painted, upright, in the tile.
        const QImage shot = w.window.grab().toImage();
        // Adds the item's place in the view to the view's place in the tile, then maps the sum to
        // the window, since the screenshot is taken of the window.
        const QPoint second = w.tile->mapTo(&w.window, att.topLeft() + rects[1].topLeft());
        QVERIFY(near(shot.pixelColor(second + QPoint(80, 12)), QColor(220, 40, 40)));
        QVERIFY(near(shot.pixelColor(second + QPoint(80, 108)), QColor(40, 70, 220)));
    }

    // The bubble goes while its pictures are still being decoded: nothing reaches it, and the
    // decoded thumbnail still lands in the cache for the next bubble showing the file.
    void aBubbleClosedWhilePicturesDecode()
    {
        const Attachment a = store(newMessage(), QStringLiteral("hills.png"));
        const QString path = *files()->confined(a.storedPath);
        QSize box;
        {
            // Keeps the pool's threads occupied until the end of this block, so the thumbnail
            // cannot be decoded before the bubble is deleted. Without it a fast decode could
            // finish first and the case would not be exercised.
            test::HeldPool pool(toolPool());
            QVERIFY(pool.holding());
            auto *w = new TileWindow(message(MessageRole::User, QString(), {a}), files());
            MessageAttachments *view = w->tile->attachmentsView();
            QVERIFY(view && !view->hasPicture(0));
            // The cache is looked up by path and size in device pixels: 160 × 120 on an ordinary
            // screen, 320 × 240 at a ratio of 2. It has to be read while the view still exists.
            box = MessageAttachments::kThumbnail * qMax(1.0, view->devicePixelRatioF());
            delete w;
        }
        // The pool is free again, so the waiting decode runs to its end here; only then can the
        // cache be expected to hold the result.
        test::settleWorkers();
        QTRY_VERIFY(cachedThumbnail(path, box).has_value());
    }

    // lineOf gives the line each item should land on. With the 48 px kept free beside the column
    // and the bubble's 28 px of padding, a 420 px tile leaves 344 px, enough for two pictures (160
    // + 8 + 160 = 328) but not for the chip as well. At 300 px only 224 px are left, so each item
    // takes its own line.
    void itemsWrapInANarrowColumn_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QList<int>>("lineOf");
        QTest::newRow("wide") << 900 << QList<int>{0, 0, 0};
        QTest::newRow("two pictures fit") << 420 << QList<int>{0, 0, 1};
        QTest::newRow("one per line") << 300 << QList<int>{0, 1, 2};
    }
    void itemsWrapInANarrowColumn()
    {
        QFETCH(int, width);
        QFETCH(QList<int>, lineOf);
        const QString msg = newMessage();
        const QList<Attachment> rows = {store(msg, QStringLiteral("hills.png")), store(msg, QStringLiteral("hills.png")),
                                        store(msg, QStringLiteral("notes.txt"))};
        TileWindow w(message(MessageRole::User, QString(), rows), files(), width);
        const QList<QRect> rects = w.tile->attachmentsView()->itemRects();
        // Collects the distinct top edges in item order, so the index of an item's top is its line
        // number.
        QList<int> tops;
        for (const QRect &r : rects) {
            if (!tops.contains(r.top()))
                tops << r.top();
        }
        for (int i = 0; i < rects.size(); ++i) {
            QCOMPARE(tops.indexOf(rects[i].top()), lineOf[i]);
            // Checked only where a new line begins: after a picture from y 0 to 119, the next line
            // starts at 128.
            if (i > 0 && lineOf[i] > lineOf[i - 1])
                QCOMPARE(rects[i].top(), rects[i - 1].bottom() + 1 + 8);
        }
        QVERIFY(w.tile->partRect(QStringLiteral("bubble")).contains(w.tile->partRect(QStringLiteral("attachments"))));
        // Nothing may spill past the tile, even at the narrowest width.
        QVERIFY(w.tile->partRect(QStringLiteral("attachments")).right() < width);
    }

    void bubbleWithoutTextHoldsOnlyTheAttachments()
    {
        const QString msg = newMessage();
        TileWindow w(message(MessageRole::User, QString(),
                             {store(msg, QStringLiteral("hills.png")), store(msg, QStringLiteral("hills.png"))}),
                     files());
        const QRect bubble = w.tile->partRect(QStringLiteral("bubble"));
        const QRect att = w.tile->partRect(QStringLiteral("attachments"));
        // Two pictures with their gap make 328 px, and one line with its bottom space 126 px.
        QCOMPARE(att.size(), QSize(160 + 8 + 160, 120 + 6));
        // The padding is 14 px on the left and right and 10 px above and below, which makes the
        // bubble 356 × 146.
        QCOMPARE(bubble.size(), QSize(att.width() + 28, att.height() + 20)); // no gap above: there is no text
        QCOMPARE(att.topLeft() - bubble.topLeft(), QPoint(14, 10));
    }

    // Stored names that do not lead to a file inside the attachments folder are never read or opened.
    void unsafeOrMissingPicturesStayEmpty_data()
    {
        QTest::addColumn<QString>("storedPath");
        // The box follows from the form of the stored name alone. A plain name keeps the normal
        // 160 × 120 picture box even if nothing can be read from it, while a name with a folder
        // part gets a 96 × 96 box.
        QTest::addColumn<QSize>("box");
        QTest::newRow("missing file") << newId() + QStringLiteral(".png") << QSize(160, 120);
        // Carries no path because the link's name is made in the test body, by linkedOutside.
        QTest::newRow("link leaving the folder") << QString() << QSize(160, 120);
        QTest::newRow("parent folder") << QStringLiteral("../outside.png") << QSize(96, 96);
        QTest::newRow("absolute") << m_dir.filePath(QStringLiteral("outside.png")) << QSize(96, 96);
    }
    void unsafeOrMissingPicturesStayEmpty()
    {
        QFETCH(QString, storedPath);
        QFETCH(QSize, box);
        if (storedPath.isEmpty())
            storedPath = linkedOutside();
        else
            linkedOutside(); // the outside picture exists and is readable
        // Proves that there is a readable picture outside the folder, so an empty box below comes
        // from the refusal and not from an absent target.
        QVERIFY(QFile::exists(m_dir.filePath(QStringLiteral("outside.png"))));
        const Attachment row = insert(newMessage(), QStringLiteral("image"), QStringLiteral("outside.png"),
                                      QStringLiteral("image/png"), 2848, storedPath);
        TileWindow w(message(MessageRole::User, QStringLiteral("look"), {row}), files());
        MessageAttachments *view = w.tile->attachmentsView();
        QCOMPARE(view->itemRects().first().size(), box);
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        // Asks for the picture dialog directly; for these rows it must not open.
        view->activate(0);
        kv::test::settleWorkers(); // a picture read for the box or a dialog would be done by now
        QVERIFY(!view->hasPicture(0));
        // Counted after the workers have settled, so a dialog that opens late would be noticed
        // too.
        QCOMPARE(DialogHost::of(&w.window)->openCount(), 0);
    }

    void pictureOpensInAZoomableDialog()
    {
        const Attachment row = store(newMessage(), QStringLiteral("hills.png"));
        TileWindow w(message(MessageRole::User, QString(), {row}), files());
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        MessageAttachments *view = w.tile->attachmentsView();
        // A real click at the item's centre, so the path from mouse position to item is covered as
        // well.
        QTest::mouseClick(view, Qt::LeftButton, {}, view->itemRects().first().center());
        DialogHost *host = DialogHost::of(&w.window);
        QTRY_COMPARE(host->openCount(), 1);
        auto *card = qobject_cast<ImageDialogCard *>(host->topCard());
        QVERIFY(card);
        QCOMPARE(card->findChild<QLabel *>(QStringLiteral("title"))->text(), QStringLiteral("hills.png"));
        // The card has no buttons, so the Escape key is used to close it further down.
        QCOMPARE(card->findChildren<QPushButton *>().size(), 0);
        auto *zoomable = card->findChild<ZoomableImageView *>();
        QVERIFY(zoomable);
        QCOMPARE(zoomable->zoom(), 1.0);
        // zoomBy multiplies the current zoom, so 1 becomes 2. The calls below show both limits: 2
        // × 100 stops at 8, and 8 × 0.001 stops at 1, so a picture never gets smaller than its
        // fitted size.
        zoomable->zoomBy(2.0, QPointF(zoomable->width() / 2.0, zoomable->height() / 2.0));
        // Zoom is a floating-point product, hence the small margin instead of an exact comparison.
        QVERIFY(qAbs(zoomable->zoom() - 2.0) < 1e-6);
        zoomable->zoomBy(100.0, QPointF(10, 10));
        QVERIFY(qAbs(zoomable->zoom() - 8.0) < 1e-6);
        zoomable->zoomBy(0.001, QPointF(10, 10));
        QVERIFY(qAbs(zoomable->zoom() - 1.0) < 1e-6);
        QTest::keyClick(card, Qt::Key_Escape);
        QTRY_COMPARE(host->openCount(), 0);
    }

    // Tooltip and dialog text are chosen separately. A cut text changes only the tooltip, an error
    // is shown in both places, and with neither text nor error the tooltip still offers the text
    // while the dialog says there is none.
    void chipTextsAndDialog_data()
    {
        // Optional columns keep "no text was extracted" apart from a text that happens to be
        // empty.
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<bool>("truncated");
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<QString>("tooltip");
        QTest::addColumn<QString>("shown");
        QTest::newRow("text") << std::optional<QString>(QStringLiteral("a\tb")) << false << std::optional<QString>()
                              << "Show extracted text" << "a\tb";
        QTest::newRow("cut text") << std::optional<QString>(QStringLiteral("first part")) << true
                                  << std::optional<QString>() << "Text truncated to fit" << "first part";
        QTest::newRow("error") << std::optional<QString>() << false
                               << std::optional<QString>(QStringLiteral("Could not read text from this file type."))
                               << "Could not read text from this file type."
                               << "Could not read text from this file type.";
        QTest::newRow("neither") << std::optional<QString>() << false << std::optional<QString>()
                                 << "Show extracted text" << "No text was extracted from this file.";
    }
    void chipTextsAndDialog()
    {
        QFETCH(std::optional<QString>, text);
        QFETCH(bool, truncated);
        QFETCH(std::optional<QString>, error);
        QFETCH(QString, tooltip);
        QFETCH(QString, shown);
        // No file exists under this stored name: the dialog takes its text from the row, so a chip
        // works without the file on disk.
        const Attachment row = insert(newMessage(), QStringLiteral("file"), QStringLiteral("report.pdf"),
                                      QStringLiteral("application/pdf"), 1258291, newId() + QStringLiteral(".pdf"), text,
                                      truncated, error);
        TileWindow w(message(MessageRole::User, QString(), {row}), files());
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        MessageAttachments *view = w.tile->attachmentsView();
        QCOMPARE(view->toolTipOf(0), tooltip);
        QTest::mouseClick(view, Qt::LeftButton, {}, view->itemRects().first().center());
        DialogHost *host = DialogHost::of(&w.window);
        QTRY_COMPARE(host->openCount(), 1);
        auto *card = qobject_cast<ExtractedTextCard *>(host->topCard());
        QVERIFY(card);
        QCOMPARE(card->findChild<QLabel *>(QStringLiteral("title"))->text(), QStringLiteral("report.pdf"));
        QWidget *box = card->findChild<QWidget *>(QStringLiteral("extractedText"));
        // The box has the same size whether it holds text or a notice, so the dialog does not
        // change shape between the cases.
        QCOMPARE(box->size(), QSize(720, 480));
        // Extracted text goes into a read-only editor, a notice into a label, both under the same
        // object name. Each branch also checks that the row really belongs there, so the wrong
        // kind of widget fails.
        if (auto *edit = qobject_cast<QPlainTextEdit *>(box)) {
            QVERIFY(text.has_value());
            QCOMPARE(edit->toPlainText(), shown);
            QVERIFY(edit->isReadOnly());
        } else {
            QVERIFY(!text.has_value());
            QCOMPARE(qobject_cast<QLabel *>(box)->text(), shown);
        }
        auto *close = card->findChild<QPushButton *>(QStringLiteral("close"));
        QCOMPARE(close->text(), QStringLiteral("Close"));
        close->click();
        QTRY_COMPARE(host->openCount(), 0);
    }

    void longExtractedTextScrollsAndCopies()
    {
        QString many;
        // 400 lines are far more than a 480 px box can show, which makes the scroll bar check
        // below meaningful.
        for (int i = 0; i < 400; ++i)
            many += QStringLiteral("Page line %1 of the document\n").arg(i);
        const Attachment row = insert(newMessage(), QStringLiteral("file"), QStringLiteral("long.txt"),
                                      QStringLiteral("text/plain"), many.size(), newId() + QStringLiteral(".txt"), many);
        QWidget window;
        window.resize(1000, 760);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Called directly, without a tile, so only a parent window and a row are needed.
        showExtractedText(&window, row);
        DialogHost *host = DialogHost::of(&window);
        QTRY_COMPARE(host->openCount(), 1);
        auto *edit = host->topCard()->findChild<QPlainTextEdit *>(QStringLiteral("extractedText"));
        QVERIFY(edit->verticalScrollBar()->maximum() > 0);
        QCOMPARE(edit->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        edit->selectAll();
        edit->copy();
        // Compares the whole text, so line breaks and the last newline must survive the trip
        // through the editor.
        QCOMPARE(QGuiApplication::clipboard()->text(), many);
        QVERIFY(kv::test::saveScreenshot(&window, QStringLiteral("attachment_text_dialog.png")));
    }

    void outputCardsUnderAReply()
    {
        const QString msg = newMessage();
        // The same fixture is stored twice on purpose: two outputs may share a name and must still
        // get a card each.
        const QList<Attachment> rows = {store(msg, QStringLiteral("notes.txt"), QStringLiteral("output")),
                                        store(msg, QStringLiteral("hills.png"), QStringLiteral("output")),
                                        store(msg, QStringLiteral("notes.txt"), QStringLiteral("output"))};
        MessageTileData reply = message(MessageRole::Assistant, QStringLiteral("Here are the files."), rows);
        reply.durationMs = 1200;
        TileWindow w(reply, files());
        OutputFiles *view = w.tile->outputFilesView();
        QVERIFY(view);
        const QList<QRect> cards = view->cardRects();
        QCOMPARE(cards.size(), 3);
        for (int i = 1; i < 3; ++i)
            QVERIFY(cards[i].left() == cards[i - 1].right() + 1 + 8 || cards[i].top() == cards[i - 1].bottom() + 1 + 8);
        QCOMPARE(view->button(0, QStringLiteral("save"))->toolTip(), QStringLiteral("Save…"));
        QCOMPARE(view->button(0, QStringLiteral("open"))->toolTip(), QStringLiteral("Open"));
        QCOMPARE(view->button(0, QStringLiteral("reveal"))->toolTip(), QStringLiteral("Show in folder"));
        // Between the reply's text and its footer.
        const QRect outputs = w.tile->partRect(QStringLiteral("outputs"));
        QVERIFY(outputs.top() >= 8);
        QVERIFY(outputs.bottom() < w.tile->partRect(QStringLiteral("footer")).top());
        // A narrow column wraps the cards, one per line.
        w.resize(430);
        // Fetched again after the resize, because the earlier list is a copy of the wide layout.
        const QList<QRect> narrow = view->cardRects();
        QCOMPARE(narrow[1].top(), narrow[0].bottom() + 1 + 8);
        QVERIFY(w.tile->partRect(QStringLiteral("outputs")).right() < 430);

        // Followed by its tool calls: no cards; without output rows: no card row at all.
        reply.inToolRun = true;
        // During a tool run the rows stay in the data and only the card area is empty.
        w.tile->setData(reply);
        // Asks for a new layout from the changed data before the part's rectangle is read.
        w.tile->heightAtWidth(900);
        QVERIFY(w.tile->partRect(QStringLiteral("outputs")).isNull());
        reply.inToolRun = false;
        reply.attachments.clear();
        w.tile->setData(reply);
        // Without output rows the view itself is gone, so the pointer held in view must not be
        // used from here on.
        QVERIFY(!w.tile->outputFilesView());
        // A user's own files never show as produced ones, nor outputs in a bubble.
        TileWindow u(message(MessageRole::User, QStringLiteral("x"), rows), files());
        // These rows all have the kind "output", so a user bubble has nothing to show: they count
        // neither as its attachments nor as produced files.
        QVERIFY(!u.tile->attachmentsView());
        QVERIFY(!u.tile->outputFilesView());
    }

    void openAndRevealOnlyInsideTheFolder_data()
    {
        QTest::addColumn<QString>("storedPath");
        QTest::addColumn<bool>("allowed");
        // Has no path of its own, which tells the test body to keep the row it has just stored.
        QTest::newRow("stored file") << QString() << true;
        QTest::newRow("link leaving the folder") << QStringLiteral("link") << false;
        QTest::newRow("missing file") << newId() + QStringLiteral(".csv") << false;
        QTest::newRow("parent folder") << QStringLiteral("../korvane.sqlite") << false;
        QTest::newRow("absolute") << QStringLiteral("/etc/hostname") << false;
    }
    void openAndRevealOnlyInsideTheFolder()
    {
        QFETCH(QString, storedPath);
        QFETCH(bool, allowed);
        const QString msg = newMessage();
        // A real file is always stored first; the refused cases then replace the row, and only the
        // row given to the tile matters.
        Attachment row = store(msg, QStringLiteral("notes.txt"), QStringLiteral("output"));
        if (storedPath == QLatin1String("link"))
            row = insert(msg, QStringLiteral("output"), QStringLiteral("outside.png"), QStringLiteral("image/png"), 10,
                         linkedOutside());
        else if (!storedPath.isEmpty())
            row = insert(msg, QStringLiteral("output"), QStringLiteral("x.csv"), QStringLiteral("text/csv"), 10,
                         storedPath);
        // Set in the refused cases too, so that a save let through by mistake would leave a file
        // for the last check to find.
        m_saveTo = m_dir.filePath(QStringLiteral("saved-") + newId());
        TileWindow w(message(MessageRole::Assistant, QStringLiteral("done"), {row}), files());
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        OutputFiles *view = w.tile->outputFilesView();
        QTest::mouseClick(view->button(0, QStringLiteral("open")), Qt::LeftButton);
        QTest::mouseClick(view->button(0, QStringLiteral("reveal")), Qt::LeftButton);
        QTest::mouseClick(view->button(0, QStringLiteral("save")), Qt::LeftButton);
        if (allowed) {
            // The host is given the resolved path, so the expected one is resolved as well;
            // otherwise a link anywhere in the folder's own path would make the two differ.
            const QString real = QFileInfo(m_service->rootDir() + QLatin1Char('/') + row.storedPath).canonicalFilePath();
            // Both the calls and their order are compared: open was clicked before reveal. The
            // extra parentheses keep the commas of the list from splitting the macro's arguments.
            QTRY_COMPARE(m_calls, (QStringList{QStringLiteral("openPath ") + real, QStringLiteral("revealInFinder ") + real}));
            QTRY_COMPARE(m_saveOffers.size(), 1);
        } else {
            kv::test::settleWorkers(); // the refused file's requests would have been handled by now
            // None of the three buttons may get through: no request to the host, no save offer and
            // no written file.
            QCOMPARE(m_calls, QStringList());
            QCOMPARE(m_saveOffers, QStringList());
            QVERIFY(!QFile::exists(*m_saveTo));
        }
    }

    void saveWritesTheSameBytesAndConfirms_data()
    {
        QTest::addColumn<bool>("choose");
        QTest::newRow("destination chosen") << true;
        QTest::newRow("cancelled") << false;
    }
    void saveWritesTheSameBytesAndConfirms()
    {
        QFETCH(bool, choose);
        // A picture with an orientation tag is used, so decoding and encoding it again on the way
        // would show as changed bytes.
        const Attachment row = store(newMessage(), QStringLiteral("turned.jpg"), QStringLiteral("output"));
        if (choose)
            m_saveTo = m_dir.filePath(QStringLiteral("copy-") + newId() + QStringLiteral(".jpg"));
        TileWindow w(message(MessageRole::Assistant, QStringLiteral("made it"), {row}), files());
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        // A toast from an earlier test or row may still be up and would be mistaken for this
        // one's, so it has to go first.
        QTRY_VERIFY(!currentToast());
        w.tile->outputFilesView()->save(0);
        // The offer is made in both cases; cancelling happens only inside the dialog.
        QTRY_COMPARE(m_saveOffers,
                     QStringList{QStringLiteral("Save turned.jpg|turned.jpg|") + row.mime});
        QCOMPARE(row.mime, QStringLiteral("image/jpeg"));
        if (choose) {
            // The copy can be read at once: the test dialog records the offer and writes the file
            // without suspending in between, so when the offer is seen the write is over.
            QFile copy(*m_saveTo);
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QCOMPARE(copy.readAll(), fixtureBytes(QStringLiteral("turned.jpg")));
            QTRY_VERIFY(currentToast());
            QCOMPARE(qobject_cast<ToastCard *>(currentToast())->message(), QStringLiteral("Saved turned.jpg"));
        } else {
            kv::test::settleWorkers(); // the declined save has ended: no toast follows
            QVERIFY(!currentToast());
        }
    }

    void noToastOnceTheCardIsGone()
    {
        const Attachment row = store(newMessage(), QStringLiteral("notes.txt"), QStringLiteral("output"));
        // A target is chosen, so the save could succeed and its toast would be due if the card
        // were still there.
        m_saveTo = m_dir.filePath(QStringLiteral("late-") + newId());
        QTRY_VERIFY(!currentToast());
        {
            TileWindow w(message(MessageRole::Assistant, QStringLiteral("x"), {row}), files());
            // Only starts the save and returns; the reading goes on after the block has closed.
            w.tile->outputFilesView()->save(0);
        } // the tile goes while the file is still being read
        kv::test::settleWorkers(); // the read has ended and its answer found no card
        QVERIFY(!currentToast());
    }

    // The application's own save dialog: QFileDialog, then the bytes written where the user chose.
    void systemSaveDialogWritesTheChosenFile_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("saved") << true;
        QTest::newRow("cancelled") << false;
    }
    void systemSaveDialogWritesTheChosenFile()
    {
        QFETCH(bool, accept);
        QWidget window;
        window.resize(900, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QByteArray bytes = fixtureBytes(QStringLiteral("hills.png"));
        const QString target = m_dir.filePath(QStringLiteral("dialog-") + newId() + QStringLiteral(".png"));
        // The task waits for the user's choice, so it is kept while the test operates the dialog
        // and is waited for only afterwards.
        QCoro::Task<std::optional<QString>> task = AttachmentFiles::systemSaveDialog(
            &window, bytes, QStringLiteral("hills.png"), QStringLiteral("image/png"), QStringLiteral("Save hills.png"));
        QFileDialog *dialog = nullptr;
        // The assignment inside the condition is intended: each poll looks again for the dialog,
        // which appears as a child of the window once the task has opened it.
        QTRY_VERIFY((dialog = window.findChild<QFileDialog *>()) && dialog->isVisible());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Save hills.png"));
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
        QVERIFY(dialog->nameFilters().first().contains(QStringLiteral("*.png")));
        if (accept) {
            dialog->selectFile(target);
            // accept is protected in QFileDialog but public in QDialog, hence the cast.
            static_cast<QDialog *>(dialog)->accept();
        } else {
            dialog->reject();
        }
        const std::optional<QString> chosen = test::waitTask(std::move(task));
        QCOMPARE(chosen.has_value(), accept);
        // The task ends only after the bytes are written, so the file can be checked right away;
        // rejecting the dialog leaves nothing behind.
        QCOMPARE(QFile::exists(target), accept);
        if (accept) {
            QFile copy(target);
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QCOMPARE(copy.readAll(), bytes);
        }
    }

    void screenshots_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    void screenshots()
    {
        QFETCH(bool, dark);
        const QString user = newMessage();
        const QString asst = newMessage();
        // Mixes pictures, a text chip and a chip with an extraction error, so the usual looks
        // appear in one image.
        const QList<Attachment> attached = {store(user, QStringLiteral("hills.png")), store(user, QStringLiteral("turned.jpg")),
                                            store(user, QStringLiteral("notes.txt")),
                                            insert(user, QStringLiteral("file"), QStringLiteral("quarterly report 2025.pdf"),
                                                   QStringLiteral("application/pdf"), 1258291,
                                                   newId() + QStringLiteral(".pdf"), std::nullopt, false,
                                                   QStringLiteral("Could not read text from this file type."))};
        // Only notes.txt has a file behind it. The other two are rows alone, one with a long name,
        // and they still get their cards.
        const QList<Attachment> produced = {
            store(asst, QStringLiteral("notes.txt"), QStringLiteral("output")),
            insert(asst, QStringLiteral("output"), QStringLiteral("summary-with-a-rather-long-file-name-for-the-board.docx"),
                   QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"), 48213,
                   newId() + QStringLiteral(".docx")),
            insert(asst, QStringLiteral("output"), QStringLiteral("figures.csv"), QStringLiteral("text/csv"), 912,
                   newId() + QStringLiteral(".csv"))};
        applyKvTheme(kvThemeData(dark ? Brightness::Dark : Brightness::Light));
        QWidget window;
        QPalette pal = window.palette();
        pal.setColor(QPalette::Window, dark ? KvColors::dark().bg : KvColors::light().bg);
        window.setPalette(pal);
        window.setAutoFillBackground(true);
        const ChatColors colors = dark ? ChatColors::forDark() : ChatColors::forLight();
        // One state map per tile, so the tiles do not share what they keep there.
        QVariantMap s1, s2, s3;
        MessageTileActions actions;
        actions.files = files();
        auto *t1 = new MessageTile(message(MessageRole::User, QStringLiteral("Here are the photos and the notes."), attached),
                                   &s1, colors, actions, &window);
        MessageTileData r = message(MessageRole::Assistant, QStringLiteral("I wrote three files for you."), produced);
        r.durationMs = 4200;
        r.completionTokens = 312;
        r.tokensPerSecond = 38.4;
        r.lastReply = true;
        auto *t2 = new MessageTile(r, &s2, colors, actions, &window);
        // The two attachments belong to different stored messages; the tile simply takes its id
        // from the first. The second has no file, which shows the empty picture box beside a
        // filled one.
        auto *t3 = new MessageTile(message(MessageRole::User, QString(),
                                           {store(newMessage(), QStringLiteral("hills.png")),
                                            insert(newMessage(), QStringLiteral("image"), QStringLiteral("gone.png"),
                                                   QStringLiteral("image/png"), 1, newId() + QStringLiteral(".png"))}),
                                   &s3, colors, actions, &window);
        // The tiles are stacked by the height each asks for at 1000 px, with 16 px left free above
        // the first and below the last.
        int y = 16;
        for (MessageTile *t : {t1, t2, t3}) {
            const int h = t->heightAtWidth(1000);
            t->setGeometry(0, y, 1000, h);
            y += h;
        }
        window.resize(1000, y + 16);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Waits for the thumbnails, since a shot taken earlier would show empty boxes.
        QTRY_VERIFY(t1->attachmentsView()->hasPicture(0) && t1->attachmentsView()->hasPicture(1));
        // Only the first picture is waited for: the second has no file and would never arrive.
        QTRY_VERIFY(t3->attachmentsView()->hasPicture(0));
        const QString suffix = dark ? QStringLiteral("_dark.png") : QStringLiteral("_light.png");
        const QImage shot = kv::test::screenshot(&window, QStringLiteral("attachment_views") + suffix);
        QVERIFY(!shot.isNull());
        // Each picture's box shows the picture, not the page behind it.
        const KvColors &page = dark ? KvColors::dark() : KvColors::light();
        // The reply in t2 is left out because its rows are output cards and not pictures in an
        // attachments view.
        for (MessageTile *t : {t1, t3}) {
            const QRect box = t->attachmentsView()->itemRects().first();
            const QRect inWindow(t->attachmentsView()->mapTo(&window, box.topLeft()), box.size());
            // Fewer than half of the box's pixels may have the page colour, so for 160 × 120 the
            // count must stay below 9600.
            QVERIFY(kv::test::countPixels(shot, page.bg, inWindow) < inWindow.width() * inWindow.height() / 2);
        }
        // The picture dialog over the transcript.
        t1->attachmentsView()->activate(0);
        QTRY_COMPARE(DialogHost::of(&window)->openCount(), 1);
        kv::test::settleWorkers(); // the dialog's picture is decoded on a worker
        kv::test::shootDialog(&window, QStringLiteral("attachment_image_dialog") + suffix, page);
        QTest::keyClick(DialogHost::of(&window)->topCard(), Qt::Key_Escape);
        QTRY_COMPARE(DialogHost::of(&window)->openCount(), 0);
    }
};

// Supplies main with an application object and runs the class. The moc output is included below
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TstAttachmentViewsGui)
#include "tst_attachment_views_gui.moc"
