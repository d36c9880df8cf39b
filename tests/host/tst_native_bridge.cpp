/*
 * Sends method names and argument variants through NativeBridge::handle and checks both the reply
 * and what would have reached the desktop. Opened file URLs land in a recorder installed as
 * handler for the file scheme, while reveal requests land in a fake file manager that a test puts
 * on the session bus around a single call. Both recorders are shared by the tests, so init()
 * empties them before each test function and each data row. Fixture files go into one temporary
 * directory that lasts for the whole run.
 */
#include "app_icon.h"
#include "native_bridge.h"
#include "service_required.h"
#include "test_env.h"
#include "wait_task.h"

#include <QClipboard>
#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace kv;
using kv::test::waitTask;

namespace {

// Waits for the bridge's task to finish, so a test can check the reply as a plain value. Leaving
// out the arguments passes an invalid QVariant, the same as a call without any.
MethodReply call(const QString &method, const QVariant &arguments = {})
{
    return waitTask(host::NativeBridge::handle(method, arguments));
}

QVariantMap args(const QString &key, const QVariant &value)
{
    return QVariantMap{{key, value}};
}

// Accepts an invalid variant as well as a valid one holding a null. In Qt 6 a variant with an
// empty QString is not null, so "no text found" stays distinct from "no answer".
bool isNullValue(const QVariant &value)
{
    return !value.isValid() || value.isNull();
}

// QIcon has no equality operator, so icons are compared by the pixels they render at one fixed
// size.
QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(64, 64).toImage();
}

} // namespace

// Records what would have been handed to the desktop's default applications.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    // Qt calls this slot by the name given to setUrlHandler in initTestCase(), so renaming it
    // means changing that string too.
    void open(const QUrl &url) { opened.append(url); }
};

// A file manager on the test's own session bus.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // One entry for each ShowItems call, holding the URIs of that call, so both the number of
    // calls and their contents can be checked.
    QList<QStringList> shown;
public Q_SLOTS:
    // Exported over D-Bus under this exact name, with an array of strings and a string as its
    // signature. The second parameter must stay although it is ignored, or a caller's message
    // would no longer match.
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId);
        shown.append(uris);
    }
};

class TestNativeBridge : public QObject {
    Q_OBJECT

    UrlRecorder m_urls;
    FakeFileManager m_fileManager;
    QTemporaryDir m_dir;

    // Returns false when there is no session bus or the name cannot be claimed. The object is
    // exported before the name is claimed, so whoever sees the service on the bus also finds the
    // object behind it.
    bool registerFileManager()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return false;
        bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &m_fileManager,
                           QDBusConnection::ExportAllSlots);
        return bus.registerService(QStringLiteral("org.freedesktop.FileManager1"));
    }

    // Tests call this right after the bridge replies and before checking anything: a failed check
    // returns from the test function at once, and a name left on the bus would change the result
    // of revealWithoutFileManagerOpensParent().
    void unregisterFileManager()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    }

    // Returns the full path inside the temporary directory, or an empty string if the file cannot
    // be opened for writing. An existing file of that name is overwritten.
    QString writeFile(const QString &name, const QByteArray &bytes, QFile::Permissions permissions = {})
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(bytes);
        file.close();
        // Empty flags keep the mode the system gave the new file, so only rows that ask for an
        // executable bit get one.
        if (permissions)
            file.setPermissions(permissions);
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Nothing may reach a real desktop application from this test.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_urls, "open");
    }

    void cleanupTestCase()
    {
        // The handler table belongs to the whole process and refers to m_urls, so the entry is
        // removed while that object still exists.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    }

    void init()
    {
        m_urls.opened.clear();
        m_fileManager.shown.clear();
    }

    // Each row pairs a call with a short outcome code that channelTable() decodes. Malformed
    // arguments, methods that answer without an error and unknown names all go through the same
    // check.
    void channelTable_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("arguments");
        QTest::addColumn<QString>("outcome"); // "null", "false", "{}", "ni" or "args:<message>"

        // Nothing exists at this path, so a call carrying it passes the argument check but finds
        // no file to work on.
        const QString path = QStringLiteral("/nonexistent/file.txt");
        const auto pathRequired = QStringLiteral("args:path required");
        // The path has to be text under the "path" key of a map. The number 5 is refused although
        // QVariant could convert it to "5", and so are a list or a bare string holding a usable
        // path.
        for (const char *method : {"extractText", "downloadUbiquitousItem", "openPath", "revealInFinder"}) {
            const QByteArray m(method);
            QTest::newRow(m + " without arguments") << QString::fromLatin1(m) << QVariant() << pathRequired;
            QTest::newRow(m + " empty map") << QString::fromLatin1(m) << QVariant(QVariantMap()) << pathRequired;
            QTest::newRow(m + " number path") << QString::fromLatin1(m) << QVariant(args("path", 5)) << pathRequired;
            QTest::newRow(m + " path in a list") << QString::fromLatin1(m) << QVariant(QVariantList{path})
                                                 << pathRequired;
            QTest::newRow(m + " bare text") << QString::fromLatin1(m) << QVariant(path) << pathRequired;
        }
        QTest::newRow("extractText missing file") << "extractText" << QVariant(args("path", path)) << "null";
        QTest::newRow("downloadUbiquitousItem") << "downloadUbiquitousItem" << QVariant(args("path", path))
                                                << "false";
        QTest::newRow("openPath missing file") << "openPath" << QVariant(args("path", path)) << "null";
        // The stray number shows that this method ignores its arguments. The empty map also
        // depends on the clipboard holding no files or image at this point.
        QTest::newRow("readPasteboard") << "readPasteboard" << QVariant(12) << "{}";
        QTest::newRow("createBookmark") << "createBookmark" << QVariant(args("path", path)) << "ni";
        QTest::newRow("createBookmark no arguments") << "createBookmark" << QVariant() << "ni";
        QTest::newRow("resolveBookmark not base64") << "resolveBookmark" << QVariant(args("bookmark", "%%")) << "ni";
        QTest::newRow("resolveBookmark no arguments") << "resolveBookmark" << QVariant() << "ni";
        QTest::newRow("updates.state") << "updates.state" << QVariant() << "null";
        QTest::newRow("updates.check") << "updates.check" << QVariant() << "null";
        QTest::newRow("setAutomatic true") << "updates.setAutomatic" << QVariant(args("enabled", true)) << "null";
        QTest::newRow("setAutomatic false") << "updates.setAutomatic" << QVariant(args("enabled", false)) << "null";
        const auto enabledRequired = QStringLiteral("args:enabled required");
        QTest::newRow("setAutomatic missing") << "updates.setAutomatic" << QVariant() << enabledRequired;
        QTest::newRow("setAutomatic empty") << "updates.setAutomatic" << QVariant(QVariantMap()) << enabledRequired;
        // Neither the text "true" nor the number 1 counts as a bool here; only a real bool is
        // accepted.
        QTest::newRow("setAutomatic text") << "updates.setAutomatic" << QVariant(args("enabled", "true"))
                                           << enabledRequired;
        QTest::newRow("setAutomatic number") << "updates.setAutomatic" << QVariant(args("enabled", 1))
                                             << enabledRequired;
        QTest::newRow("setLight true") << "appIcon.setLight" << QVariant(args("light", true)) << "null";
        // Unlike updates.setAutomatic, this method has no argument error: text or nothing at all
        // still succeeds. Which icon results is checked in setLightSwitchesWindowIcon().
        QTest::newRow("setLight text") << "appIcon.setLight" << QVariant(args("light", "yes")) << "null";
        QTest::newRow("setLight none") << "appIcon.setLight" << QVariant() << "null";
        // Names must match exactly, so changed case, a trailing space, an empty name or a bare
        // prefix such as "updates" is not implemented. The rows pass a well-formed path, so bad
        // arguments cannot be the cause of the refusal.
        for (const char *name : {"ExtractText", "extracttext", "READPASTEBOARD", "OpenPath", "revealinfinder",
                                 "Updates.state", "updates.State", "appicon.setLight", "appIcon.setlight",
                                 "DownloadUbiquitousItem", "updates.setautomatic", "openPath ", "", "unknown",
                                 "updates", "appIcon"}) {
            QTest::newRow(QByteArray("name '") + name + "'")
                << QString::fromLatin1(name) << QVariant(args("path", path)) << "ni";
        }
    }

    void channelTable()
    {
        QFETCH(QString, method);
        QFETCH(QVariant, arguments);
        QFETCH(QString, outcome);

        const MethodReply reply = call(method, arguments);
        if (outcome == QLatin1String("ni")) {
            QVERIFY(reply.isNotImplemented());
        } else if (outcome.startsWith(QLatin1String("args:"))) {
            QVERIFY(reply.isError());
            QCOMPARE(reply.code, QStringLiteral("args"));
            // Drops the five characters of "args:", so "args:path required" is compared as "path
            // required".
            QCOMPARE(reply.message, outcome.mid(5));
            QVERIFY(isNullValue(reply.value));
        } else {
            QVERIFY(reply.isSuccess());
            if (outcome == QLatin1String("null")) {
                QVERIFY(isNullValue(reply.value));
            } else if (outcome == QLatin1String("false")) {
                // The type is checked first because toBool() also gives false for a null variant,
                // which would let a null reply pass.
                QCOMPARE(reply.value.metaType().id(), int(QMetaType::Bool));
                QCOMPARE(reply.value.toBool(), false);
            } else {
                // For the same reason the map type is checked: toMap() on a variant of another
                // type also gives an empty map.
                QCOMPARE(reply.value.metaType().id(), int(QMetaType::QVariantMap));
                QVERIFY(reply.value.toMap().isEmpty());
            }
        }
        // Argument errors must not reach the desktop.
        if (!reply.isSuccess())
            QVERIFY(m_urls.opened.isEmpty());
    }

    // Page 2 is left blank and must produce no heading, while the third page keeps its number
    // instead of becoming page 2. The result has two headings, for pages 1 and 3.
    void extractTextSkipsPagesWithoutText()
    {
        // Upper-case extension on purpose: the kind is chosen case-insensitively.
        const QString path = m_dir.filePath(QStringLiteral("Three.PDF"));
        {
            // The inner scope destroys the painter first and then the writer, which completes the
            // PDF before the bridge reads it.
            QPdfWriter writer(path);
            QPainter painter(&writer);
            QFont font = painter.font();
            font.setPointSize(14);
            painter.setFont(font);
            painter.drawText(QPointF(400, 800), QStringLiteral("Alpha opening page"));
            writer.newPage();
            // The first newPage() ends page 1; this one leaves page 2 without any text.
            writer.newPage();
            painter.drawText(QPointF(400, 800), QStringLiteral("Gamma third page"));
        }
        const MethodReply reply = call(QStringLiteral("extractText"), args("path", path));
        QVERIFY(reply.isSuccess());
        const QString text = reply.value.toString();
        QVERIFY2(text.startsWith(QLatin1String("--- page 1 ---\nAlpha opening page")), qPrintable(text));
        QVERIFY2(text.contains(QLatin1String("\n--- page 3 ---\nGamma third page")), qPrintable(text));
        QVERIFY(!text.contains(QLatin1String("page 2")));
        QVERIFY(text.endsWith(QLatin1Char('\n')));
        QCOMPARE(text.count(QLatin1String("--- page")), 2);
    }

    // A readable PDF that contains only a drawing gives an empty string. A damaged PDF gives null
    // instead, as the "damaged pdf" row of extractTextByKind_data() shows.
    void extractTextPdfWithoutTextIsEmpty()
    {
        const QString path = m_dir.filePath(QStringLiteral("blank.pdf"));
        {
            QPdfWriter writer(path);
            QPainter painter(&writer);
            painter.fillRect(QRect(100, 100, 500, 500), Qt::gray);
        }
        const MethodReply reply = call(QStringLiteral("extractText"), args("path", path));
        QVERIFY(reply.isSuccess());
        // toString() on a null variant is empty too, so only the type check proves that the reply
        // holds text.
        QCOMPARE(reply.value.metaType().id(), int(QMetaType::QString));
        QCOMPARE(reply.value.toString(), QString());
    }

    // An invalid expected value stands for a null reply. Unsupported extensions, unreadable
    // contents and missing files all count as success with null, not as errors.
    void extractTextByKind_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QVariant>("expected");

        const QString html = QStringLiteral(
            "Release plan\nFirst line with bold and a link.\none\ntwo & three\nCaf\u00e9 line\nafter break\n"
            "  keep   spacing");
        // This row and the next expect identical text, so the upper-case extension must lead to
        // the same HTML extraction.
        QTest::newRow("html") << test::dataPath(QStringLiteral("host/page.html")) << QVariant(html);
        QTest::newRow("HTM") << test::dataPath(QStringLiteral("host/PAGE.HTM")) << QVariant(html);
        QTest::newRow("rtf") << test::dataPath(QStringLiteral("host/letter.rtf"))
                             << QVariant(QStringLiteral("Hello world.\nCaf\u00e9 cr\u00e8me \u20ac and \u5408 done\n"
                                                        "Tab\there\nnext\nEscaped {braces} and \\backslash\n"
                                                        "Last \u201cquoted\u201d\u201ccp\u201d"));
        // Qt Test builds the whole table before running its rows, so the files written here exist
        // by the time they are read.
        QTest::newRow("txt") << writeFile(QStringLiteral("note.txt"), "plain") << QVariant();
        QTest::newRow("xlsx") << writeFile(QStringLiteral("sheet.xlsx"), "PK\x03\x04") << QVariant();
        QTest::newRow("no extension") << writeFile(QStringLiteral("README"), "text") << QVariant();
        QTest::newRow("damaged pdf") << writeFile(QStringLiteral("broken.pdf"), "%PDF-1.4 garbage") << QVariant();
        QTest::newRow("rtf that is not rtf") << writeFile(QStringLiteral("fake.rtf"), "just text") << QVariant();
        QTest::newRow("missing html") << m_dir.filePath(QStringLiteral("gone.html")) << QVariant();
    }

    void extractTextByKind()
    {
        QFETCH(QString, path);
        QFETCH(QVariant, expected);
        const MethodReply reply = call(QStringLiteral("extractText"), args("path", path));
        QVERIFY(reply.isSuccess());
        if (!expected.isValid())
            QVERIFY2(isNullValue(reply.value), qPrintable(reply.value.toString()));
        else
            QCOMPARE(reply.value.toString(), expected.toString());
    }

    // A revealed row must be shown in the file manager and never opened. A file counts as
    // launchable through its executable bit, a leading "#!" or its extension in any case, and one
    // of these is enough: "run.PY" has only its name.
    void openPathRefusesLaunchables_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("revealed");

        const auto exec = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        QTest::newRow("text file") << writeFile(QStringLiteral("notes.md"), "# notes") << false;
        // The literal is split because E is a hex digit: written as one string, the escape would
        // run on as \x7fE.
        QTest::newRow("executable") << writeFile(QStringLiteral("tool"), "\x7f" "ELF", exec) << true;
        QTest::newRow("shebang without exec bit") << writeFile(QStringLiteral("helper"), "#!/bin/sh\necho hi\n")
                                                  << true;
        QTest::newRow("shell script by name") << writeFile(QStringLiteral("setup.sh"), "echo hi\n") << true;
        QTest::newRow("python script") << writeFile(QStringLiteral("run.PY"), "print(1)\n") << true;
        QTest::newRow("desktop entry") << writeFile(QStringLiteral("evil.desktop"), "[Desktop Entry]\nExec=sh\n")
                                       << true;
        QTest::newRow("desktop entry, capitals")
            << writeFile(QStringLiteral("Evil.DESKTOP"), "[Desktop Entry]\nExec=sh\n") << true;
        QDir(m_dir.path()).mkpath(QStringLiteral("folder"));
        // Directories normally carry an executable bit so they can be entered, so that bit alone
        // must not stop a folder from being opened.
        QTest::newRow("folder (exec bit exempt)") << m_dir.filePath(QStringLiteral("folder")) << false;
    }

    void openPathRefusesLaunchables()
    {
        QFETCH(QString, path);
        QFETCH(bool, revealed);
        // The fake is registered for rows that should open as well, so an empty list of shown
        // items proves that nothing was revealed.
        KV_REQUIRE_SERVICE(registerFileManager(), "dbus", "no session bus");
        const MethodReply reply = call(QStringLiteral("openPath"), args("path", path));
        unregisterFileManager();
        QVERIFY(reply.isSuccess());
        QVERIFY(isNullValue(reply.value));
        const QUrl url = QUrl::fromLocalFile(path);
        if (revealed) {
            QVERIFY(m_urls.opened.isEmpty());
            // The outer braces list the calls and the inner ones the URIs of a call: exactly one
            // call with one fully encoded URI.
            QCOMPARE(m_fileManager.shown, QList<QStringList>{{url.toString(QUrl::FullyEncoded)}});
        } else {
            QCOMPARE(m_urls.opened, QList<QUrl>{url});
            QVERIFY(m_fileManager.shown.isEmpty());
        }
    }

    void openPathMakesRelativePathsAbsolute()
    {
        const QString path = writeFile(QStringLiteral("relative.txt"), "x");
        const QString previous = QDir::currentPath();
        // The working directory belongs to the whole process, so it is restored right after the
        // call, before a failed check can leave the function.
        QDir::setCurrent(m_dir.path());
        const MethodReply reply = call(QStringLiteral("openPath"), args("path", "relative.txt"));
        QDir::setCurrent(previous);
        QVERIFY(reply.isSuccess());
        QCOMPARE(m_urls.opened, QList<QUrl>{QUrl::fromLocalFile(path)});
    }

    void revealUsesFileManager()
    {
        // The space and the # have to be percent-encoded. A raw # would start a URL fragment, and
        // converting back to a local path would lose "#1.txt".
        const QString path = writeFile(QStringLiteral("with space #1.txt"), "x");
        KV_REQUIRE_SERVICE(registerFileManager(), "dbus", "no session bus");
        const MethodReply reply = call(QStringLiteral("revealInFinder"), args("path", path));
        unregisterFileManager();
        QVERIFY(reply.isSuccess());
        QCOMPARE(m_fileManager.shown.size(), 1);
        QCOMPARE(QUrl(m_fileManager.shown.first().value(0)).toLocalFile(), path);
        QVERIFY(m_urls.opened.isEmpty());
    }

    // With the fake not registered, the bridge falls back to opening the containing folder, so the
    // recorded URL is the directory and not the file.
    void revealWithoutFileManagerOpensParent()
    {
        const QString path = writeFile(QStringLiteral("lonely.txt"), "x");
        const MethodReply reply = call(QStringLiteral("revealInFinder"), args("path", path));
        QVERIFY(reply.isSuccess());
        QCOMPARE(m_urls.opened, QList<QUrl>{QUrl::fromLocalFile(m_dir.path())});
    }

    void setLightSwitchesWindowIcon()
    {
        QVERIFY(call(QStringLiteral("appIcon.setLight"), args("light", true)).isSuccess());
        const QImage light = iconImage(QGuiApplication::windowIcon());
        // Two null images compare equal, so this check keeps the next comparison from passing on
        // icons that render nothing.
        QVERIFY(!light.isNull());
        QCOMPARE(light, iconImage(host::lightAppIcon()));

        // The text "true" is not a bool and counts as not light. Coming after the light icon was
        // set, it also proves that the call really switches the icon back.
        QVERIFY(call(QStringLiteral("appIcon.setLight"), args("light", "true")).isSuccess());
        const QImage standard = iconImage(QGuiApplication::windowIcon());
        QCOMPARE(standard, iconImage(host::standardAppIcon()));
        QVERIFY(standard != light);
    }

    void readPasteboard()
    {
        QClipboard *clipboard = QGuiApplication::clipboard();
        const QString a = writeFile(QStringLiteral("a.txt"), "a");
        const QString b = writeFile(QStringLiteral("b.txt"), "b");

        // Files win over an image; a web address among them is not a file.
        auto *both = new QMimeData;
        // The clipboard takes ownership of the mime data, so it is never deleted here. The web
        // address sits between the two files to show that dropping it keeps their order.
        both->setUrls({QUrl::fromLocalFile(a), QUrl(QStringLiteral("https://example.test/")), QUrl::fromLocalFile(b)});
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(Qt::red);
        both->setImageData(image);
        clipboard->setMimeData(both);
        MethodReply reply = call(QStringLiteral("readPasteboard"));
        // Comparing the whole map also proves that there is no "image" entry beside the files.
        QCOMPARE(reply.value.toMap(), (QVariantMap{{QStringLiteral("files"), QVariantList{a, b}}}));

        auto *picture = new QMimeData;
        picture->setImageData(image);
        clipboard->setMimeData(picture);
        reply = call(QStringLiteral("readPasteboard"));
        const QByteArray png = reply.value.toMap().value(QStringLiteral("image")).toByteArray();
        QVERIFY(png.startsWith("\x89PNG"));
        const QImage decoded = QImage::fromData(png, "PNG");
        QCOMPARE(decoded.size(), image.size());
        // PNG is lossless, so the colour must come back exactly.
        QCOMPARE(decoded.pixelColor(5, 5), QColor(Qt::red));

        clipboard->setText(QStringLiteral("just words"));
        reply = call(QStringLiteral("readPasteboard"));
        // Plain text is neither files nor an image, so the reply is an empty map; the type check
        // rules out null.
        QCOMPARE(reply.value.metaType().id(), int(QMetaType::QVariantMap));
        QVERIFY(reply.value.toMap().isEmpty());
    }
};

// The clipboard, window icon and painting need a GUI application object, which this macro creates.
QTEST_MAIN(TestNativeBridge)
#include "tst_native_bridge.moc"
