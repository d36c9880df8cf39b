/*
 * Drives the pairing and installer dialogs by clicks and keys, then checks their labels, their
 * geometry and the rows they leave in the database. Before each test, init() builds a data folder,
 * a folder for scripts, a database handle and a window; the open helpers lay a dialog over that
 * window and return the card on top. External programs are replaced by small shell scripts written
 * at run time, so a test sets up its script, package or fake server before the click that uses it.
 * Results arrive through the event loop, which is why waiting checks follow most actions and plain
 * ones are kept for what the click settles at once.
 */
#include "colour_over.h"
#include "companion/bundled_package.h"
#include "companion/remote_shell.h"
#include "companion/server_providers.h"
#include "core/platform/tailscale_status.h"
#include "core/providers/await_provider.h"
#include "core/state/app_providers.h"
#include "core/state/profile_providers.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "fake_companion_server.h"
#include "features/server/install_package_dialog.h"
#include "features/server/pair_dialog.h"
#include "installer_package.h"
#include "screenshots.h"
#include "service_required.h"
#include "shown_window.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/log_pane.h"
#include "ui/theme.h"
#include "wait_task.h"
#include "dialog_shot.h"
#include "database_settled.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include <csignal>

using namespace kv;
using namespace kv::test;
using namespace std::chrono_literals;

namespace {

// Builds the status JSON that the tailscale script prints. Each name gets a trailing dot, as DNS
// names have in real status output, while the tests expect it without the dot in the dialog. Names
// go in unescaped, so pass plain host names. One name gives the peers "n1" and "lin"; an empty
// list still gives "lin".
QByteArray tailnetWith(const QStringList &macs)
{
    QByteArray peers;
    int n = 0;
    for (const QString &mac : macs) {
        ++n;
        peers += "\"n" + QByteArray::number(n) + "\":{\"DNSName\":\"" + mac.toUtf8()
            + ".\",\"HostName\":\"h\",\"Online\":true,\"TailscaleIPs\":[\"100.64.0." + QByteArray::number(n) + "\"],\"OS\":\"macOS\"},";
    }
    // The Linux peer closes the list without a comma, which keeps the JSON valid for any number of
    // Macs, none included. It also shows that a peer which is not a Mac is not suggested.
    peers += "\"lin\":{\"DNSName\":\"box2.tail1234.ts.net.\",\"HostName\":\"b\",\"Online\":true,\"TailscaleIPs\":[\"100.64.1.1\"],\"OS\":\"linux\"}";
    return "{\"BackendState\":\"Running\",\"Self\":{\"DNSName\":\"box.tail1234.ts.net.\",\"TailscaleIPs\":[\"100.101.102.103\"],"
           "\"UserID\":1},\"User\":{\"1\":{\"LoginName\":\"ann@example.com\"}},\"Peer\":{"
        + peers + "}}";
}

} // namespace

// The pair and install-package dialogs in a real window, over the fake companion server, a real
// store, the session keyring, a stand-in Tailscale tool and sshd on loopback.
class TestServerDialogs : public QObject {
    Q_OBJECT
private:
    // init() fills these four anew for each test. cleanup() resets the window, the database and
    // the data folder in that order; m_bin lives on until the next init() replaces it, so its
    // script files outlast the other three.
    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<TempDir> m_bin;
    std::unique_ptr<QMainWindow> m_window;
    std::shared_ptr<AppDatabase> m_db;

    DialogHost *host() const { return DialogHost::of(m_window.get()); }
    // Gives null when the top card is of another type or there is no card, so the same call serves
    // to wait for a dialog to open and for it to go.
    template <class D> D *top() const { return qobject_cast<D *>(host()->topCard()); }
    // Finds a child by its object name, so the names used in the tests must match those set in the
    // dialogs. A null card gives null.
    template <class W> W *in(DialogCard *card, const char *name) const { return card ? card->findChild<W *>(QLatin1String(name)) : nullptr; }

    // Writes a script that sleeps, prints the given JSON and becomes the sole candidate for the
    // Tailscale binary. The quoted 'EOF' stops the shell from expanding anything in the JSON. A
    // status that was already read is not refreshed here: a test that changes the answer midway
    // must also invalidate tailscaleStatusProvider.
    void tailscaleAnswers(const QByteArray &out, double delaySeconds = 0)
    {
        const QString path = m_bin->write(QStringLiteral("tailscale"), "#!/bin/sh\nsleep " + QByteArray::number(delaySeconds)
                                                                             + "\ncat <<'EOF'\n" + out + "\nEOF\n");
        // The script has to be executable by its owner before it can be started as a program.
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        TailscaleStatus::setBinaryCandidates({path});
    }

    // Opens the dialog and spins the event loop until a PairDialog is the top card. After five
    // seconds without one it returns null, which callers check before they use the pointer in most
    // tests. The result of the show call is dropped; tests look at the dialog itself and at the
    // database.
    PairDialog *openPair(std::optional<QString> code = std::nullopt, std::optional<QString> hostName = std::nullopt)
    {
        (void)showPairDialog(m_window->centralWidget(), std::move(code), std::move(hostName));
        if (!QTest::qWaitFor([this] { return top<PairDialog>() != nullptr; }, 5000))
            return nullptr;
        return top<PairDialog>();
    }

    // Works as openPair() does, with the same five seconds and the same null on timeout.
    InstallPackageDialog *openInstall(std::optional<QString> target = std::nullopt, std::optional<QString> hostName = std::nullopt)
    {
        (void)showInstallPackageDialog(m_window->centralWidget(), std::move(target), std::move(hostName));
        if (!QTest::qWaitFor([this] { return top<InstallPackageDialog>() != nullptr; }, 5000))
            return nullptr;
        return top<InstallPackageDialog>();
    }

    // Signs exactly the bytes it writes, so archive and signature match. The provider is
    // invalidated last: a check result held from an earlier package would otherwise answer for the
    // new one. This lets a test swap the package while the dialog is open.
    void carryPackage(const QByteArray &archive)
    {
        setInstallerPackageFiles(m_bin->write(QStringLiteral("pkg.tar.gz"), archive),
                                 m_bin->write(QStringLiteral("pkg.tar.gz.sig"), installerSignature(archive)));
        bundledPackageProvider.invalidate();
    }

    // The palette is taken at the time of the call, so a theme has to be applied before the
    // picture is made.
    void shoot(const QString &name)
    {
        shootDialog(m_window.get(), name + QStringLiteral(".png"), KvTheme::kv());
    }

    // A widget's rectangle in the card, cut to what its parents show of it.
    static QRect shownIn(const QWidget *w, const QWidget *card)
    {
        QRect r(w->mapTo(card, QPoint(0, 0)), w->size());
        // Cuts the rectangle by each parent between the widget and the card. A row 100 high at y
        // 80 inside a parent 120 high keeps 40. The card itself does not cut, so a row that hangs
        // over the card's edge keeps its overhang and the check against the card can notice it.
        for (const QWidget *p = w->parentWidget(); p && p != card; p = p->parentWidget())
            r &= QRect(p->mapTo(card, QPoint(0, 0)), p->size());
        return r;
    }

    // The failure line of a dialog shows its whole text on several lines inside its row, and the
    // row overlaps nothing else shown in the card; the card stays on the window.
    void expectWrappedFailure(DialogCard *card, const QString &text)
    {
        // The checks in this helper return from the helper alone when they fail; the calling test
        // is marked as failed but runs on.
        auto *error = in<QLabel>(card, "error");
        QTRY_VERIFY(error && error->isVisible() && error->text() == text);
        // A new text only posts a layout request. Delivering it now makes the sizes below those of
        // the wrapped text and not those from before the failure appeared.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QWidget *row = error->parentWidget();
        const QString where = card->objectName();
        // For a wrapping label the minimum width has room for its longest unbreakable piece, such
        // as a long host name.
        QVERIFY2(error->width() >= error->minimumSizeHint().width(), qPrintable(where + QStringLiteral(": a word is cut")));
        QVERIFY2(error->height() >= error->heightForWidth(error->width()), qPrintable(where + QStringLiteral(": lines are cut")));
        // Demands room for three lines: with a line spacing of 17 pixels the label must be at
        // least 51 high. Texts passed to this helper therefore have to be long enough to wrap that
        // far.
        QVERIFY2(error->height() >= 3 * error->fontMetrics().lineSpacing(), qPrintable(where + QStringLiteral(": not wrapped")));
        QVERIFY(card->rect().contains(shownIn(row, card)));
        // Compares the uncut rectangles, because cutting the label to its row would make this true
        // whatever the layout did.
        QVERIFY(QRect(row->mapTo(card, QPoint(0, 0)), row->size()).contains(QRect(error->mapTo(card, QPoint(0, 0)), error->size())));
        const QRect rowRect = shownIn(row, card);
        for (QWidget *w : card->findChildren<QWidget *>()) {
            // Parents and children of the row overlap it by nature, hidden widgets take no room on
            // screen, and a widget that is its own window is not placed in the card's coordinates.
            if (w == row || row->isAncestorOf(w) || w->isAncestorOf(row) || !w->isVisible() || w->isWindow())
                continue;
            // A widget scrolled wholly out of view comes back as an empty rectangle, which
            // intersects nothing, so it cannot raise a false overlap.
            const QRect r = shownIn(w, card);
            QVERIFY2(!r.intersects(rowRect),
                     qPrintable(where + QLatin1Char(' ') + QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ')
                                + w->objectName()));
        }
        // Card and window are compared in global coordinates, since each one's own rectangle
        // starts at its own origin.
        const QRect window(m_window->mapToGlobal(QPoint(0, 0)), m_window->size());
        QVERIFY(window.contains(QRect(card->mapToGlobal(QPoint(0, 0)), card->size())));
    }

    // Queries the table afresh on each call and waits for the answer, so a retrying check around
    // it sees rows that a dialog writes later.
    QList<Server> servers()
    {
        return waitTask(m_db->run([](DbContext &ctx) { return ctx.select<Server>(QStringLiteral("SELECT * FROM servers")); }));
    }

private Q_SLOTS:
    // Runs once. If the test certificate authority is not valid, Qt Test runs none of the tests,
    // and its error text tells why.
    void initTestCase()
    {
        isolateHome();
        QVERIFY2(TestCa::instance().isValid(), qPrintable(TestCa::instance().error()));
    }

    // Runs before each test and before each data row. The data folder is made before the database
    // provider is read.
    void init()
    {
        m_data = std::make_unique<DataFolder>();
        m_bin = std::make_unique<TempDir>();
        // The default answer has no Mac in it, so a test that does not care about Tailscale gets
        // no suggested host name.
        tailscaleAnswers(tailnetWith({}));
        m_db = databaseProvider.read();
        m_window = shownWindow({900, 760}, new QWidget);
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    // The window goes first and takes its dialogs along while the database is still held; the
    // database handle is let go before its folder.
    void cleanup()
    {
        m_window.reset();
        m_db.reset();
        m_data.reset();
        // The binary candidates and the package paths are static settings shared by the whole
        // process. Without these two lines the next test would start with paths of this one.
        TailscaleStatus::setBinaryCandidates(TailscaleStatus::defaultBinaryCandidates());
        setInstallerPackageFiles(QStringLiteral(":/assets/korvaneServer.tar.gz"), QStringLiteral(":/assets/korvaneServer.tar.gz.sig"));
    }

    // Covers three cases of the suggestion: one Mac fills the host field, several are only listed
    // in the hint, and a name typed by the user wins over an answer that comes later.
    void suggestsTheMacOnTheTailnet()
    {
        tailscaleAnswers(tailnetWith({QStringLiteral("mini.tail1234.ts.net")}));
        PairDialog *dialog = openPair();
        QVERIFY(dialog);
        // The status comes from a separate process, so the field is filled some time after the
        // dialog opens. Once the host has arrived, the hint can be compared directly.
        QTRY_COMPARE(in<QLineEdit>(dialog, "host")->text(), QStringLiteral("mini.tail1234.ts.net"));
        QCOMPARE(in<QLabel>(dialog, "hint")->text(), QStringLiteral("Found on your tailnet"));
        QVERIFY(in<QLabel>(dialog, "hint")->isVisible());
        QCOMPARE(dialog->width() >= PairDialog::kWidth, true);
        shoot(QStringLiteral("pair_dialog_found"));
        dialog->finish();

        tailscaleAnswers(tailnetWith({QStringLiteral("a.tail1234.ts.net"), QStringLiteral("b.tail1234.ts.net")}));
        // The first dialog's status has already been read; without this the new script would not
        // be asked.
        tailscaleStatusProvider.invalidate();
        dialog = openPair();
        QTRY_COMPARE(in<QLabel>(dialog, "hint")->text(), QStringLiteral("Macs on your tailnet: a.tail1234.ts.net, b.tail1234.ts.net"));
        // With two Macs there is no single right choice, so the field stays empty and the hint
        // names both.
        QVERIFY(in<QLineEdit>(dialog, "host")->text().isEmpty());
        dialog->finish();

        // Typed before the status came: kept.
        tailscaleAnswers(tailnetWith({QStringLiteral("mini.tail1234.ts.net")}), 0.8);
        tailscaleStatusProvider.invalidate();
        dialog = openPair();
        // The script sleeps 0.8 seconds, which leaves time to type before the status arrives. The
        // wait below then makes sure that it did arrive, or the comparison would prove nothing.
        QTest::keyClicks(in<QLineEdit>(dialog, "host"), QStringLiteral("studio"));
        QTRY_VERIFY_WITH_TIMEOUT(tailscaleStatusProvider.read().hasData(), 10000);
        drainEvents(); // the dialog has heard of the status
        QCOMPARE(in<QLineEdit>(dialog, "host")->text(), QStringLiteral("studio"));
        QVERIFY(!in<QLabel>(dialog, "hint")->isVisible());
    }

    // Calls the static suggestion() with hand-made states, so no dialog or process is involved.
    // The first half of the pair is the hint: a default status counts as not installed, a stopped
    // one shows its own summary, and a running one with just the Linux peer leaves both halves
    // empty.
    void hintWithoutAMacOnTheTailnet()
    {
        TailscaleStatus missing;
        QCOMPARE(PairDialog::suggestion(missing).first,
                 std::optional<QString>(QStringLiteral("Tailscale is not installed on this computer; the server is only reachable over Tailscale.")));
        TailscaleStatus stopped;
        stopped.installed = true;
        stopped.backendState = QStringLiteral("Stopped");
        QCOMPARE(PairDialog::suggestion(stopped).first, std::optional<QString>(stopped.summary()));
        TailscaleStatus running = TailscaleStatus::parse(QString::fromUtf8(tailnetWith({})));
        QCOMPARE(PairDialog::suggestion(running), (std::pair<std::optional<QString>, std::optional<QString>>{}));
    }

    void failuresShowUnderTheFields()
    {
        FakeCompanionServer fake;
        reachFakeCompanion(fake.port());
        PairDialog *dialog = openPair(QStringLiteral("wrong-code-words-in-this-field"), QStringLiteral("localhost"));
        QVERIFY(dialog);
        QTRY_COMPARE(QApplication::focusWidget(), in<QLineEdit>(dialog, "code"));
        // Three blanks must count as an empty device name. The dialog finds this itself, so the
        // message is there right after the click and the fake server has seen no request.
        in<QLineEdit>(dialog, "device")->setText(QStringLiteral("   "));
        QTest::mouseClick(in<QPushButton>(dialog, "pair"), Qt::LeftButton);
        QCOMPARE(in<QLabel>(dialog, "error")->text(),
                 QStringLiteral("Fill in the server name, the pairing code and a name for this device."));
        QCOMPARE(fake.http().requestCount(), 0);

        in<QLineEdit>(dialog, "device")->setText(QStringLiteral("Ann's laptop"));
        QTest::mouseClick(in<QPushButton>(dialog, "pair"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(in<QLabel>(dialog, "error")->text(), QStringLiteral("Pairing code rejected"), 10000);
        QVERIFY(!dialog->isBusy());
        // The rejected code stays in its field, so the user can correct it without typing it all
        // again.
        QCOMPARE(in<QLineEdit>(dialog, "code")->text(), QStringLiteral("wrong-code-words-in-this-field"));
        shoot(QStringLiteral("pair_dialog_rejected"));

        // Overrides the answer for one request. Status 429 has its own message, which differs from
        // the rejection still on show, so the wait below cannot pass on the old text.
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/pair")).replyOnce(FakeReply::json(429, QByteArray("{}")));
        QTest::mouseClick(in<QPushButton>(dialog, "pair"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(in<QLabel>(dialog, "error")->text(), QStringLiteral("Too many wrong codes; wait ten minutes"), 10000);
        // None of the three failed tries may leave a server row behind.
        QVERIFY(servers().isEmpty());
    }

    // While pairing runs, "Pair" shows its spinner inside and keeps its size; a failure in the pair
    // and install dialogs carries the error glyph in the danger colour. In both themes.
    void busyAndFailureLooks_data()
    {
        QTest::addColumn<Brightness>("brightness");
        QTest::newRow("dark") << Brightness::Dark;
        QTest::newRow("light") << Brightness::Light;
    }

    void busyAndFailureLooks()
    {
        QFETCH(Brightness, brightness);
        // The theme is set before any dialog is built, and the suffix keeps the pictures of the
        // two runs apart.
        applyKvTheme(kvThemeData(brightness));
        const QString suffix = brightness == Brightness::Dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        const auto expectErrorGlyph = [](DialogCard *card) {
            auto *icon = card->findChild<QLabel *>(QStringLiteral("errorIcon"));
            QVERIFY(icon && icon->isVisible());
            const QImage glyph = icon->pixmap().toImage();
            // Needs more than six pixels close to the danger colour and none close to the warning
            // colour, so a glyph drawn in the wrong one of the two fails.
            QVERIFY(countNear(glyph, KvTheme::kv().danger, 8) > 6);
            QCOMPARE(countNear(glyph, KvTheme::kv().warn, 8), 0);
        };
        FakeCompanionServer fake;
        reachFakeCompanion(fake.port());
        // The server keeps back its reply until release() is called with the same name. The busy
        // state thus lasts as long as the checks need, with no race against the answer.
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/pair"))
            .reply(FakeReply::json(403, QByteArray("{}")).holdHead(QStringLiteral("pair")));
        PairDialog *dialog = openPair(QStringLiteral("wrong-code-words-in-this-field"), QStringLiteral("localhost"));
        QVERIFY(dialog);
        auto *pair = in<QPushButton>(dialog, "pair");
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Measured after the pending layout has run; otherwise a late first layout would look like
        // a change caused by the busy state.
        const QRect idle = pair->geometry();
        QTest::mouseClick(pair, Qt::LeftButton);
        // One held reply means that the request has reached the server, so the dialog is now
        // surely waiting.
        QTRY_COMPARE_WITH_TIMEOUT(fake.http().heldCount(), 1, 10000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QVERIFY(dialog->isBusy());
        QCOMPARE(pair->geometry(), idle);
        QVERIFY(pair->text().isEmpty());
        // The button is disabled while it is busy, and Qt would by default grey its icon in that
        // mode. The disabled pixmap must therefore carry the accent colour itself.
        const QImage arc = pair->icon().pixmap(pair->iconSize(), QIcon::Disabled).toImage();
        QVERIFY(countNear(arc, KvTheme::kv().accent) > 10);
        // The arc in the button is the one sign of progress; a separate spinner widget may exist
        // but must stay hidden.
        for (QWidget *s : dialog->findChildren<QWidget *>(QStringLiteral("spinner")))
            QVERIFY(!s->isVisible());
        // Drawn inside the button, about its middle.
        const QImage shot = pair->grab().toImage();
        // A strip 20 pixels wide and as high as the button: for a width of 80 it covers x from 30
        // to 49. An arc drawn at either edge would miss it.
        const QRect middle(pair->width() / 2 - 10, 0, 20, pair->height());
        QVERIFY(countNear(shot.copy(middle), KvTheme::kv().accent, 40) > 6);
        shoot(QStringLiteral("pair_dialog_busy") + suffix);

        fake.http().release(QStringLiteral("pair"));
        QTRY_COMPARE_WITH_TIMEOUT(in<QLabel>(dialog, "error")->text(), QStringLiteral("Pairing code rejected"), 10000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCOMPARE(pair->text(), QStringLiteral("Pair"));
        QCOMPARE(pair->size(), idle.size()); // the error line above it moves it down
        expectErrorGlyph(dialog);
        shoot(QStringLiteral("pair_dialog_error") + suffix);
        dialog->finish();
        // The next dialog opens over the same window, so the first one has to be gone before top()
        // is asked for the other type.
        QTRY_VERIFY(!top<PairDialog>());

        InstallPackageDialog *install = openInstall(std::nullopt, QStringLiteral("mini.tail1234.ts.net"));
        QVERIFY(install);
        // The target holds just the host with no user before the "@", which is refused on the
        // click itself; no waiting is needed.
        QTest::mouseClick(in<QPushButton>(install, "install"), Qt::LeftButton);
        QCOMPARE(in<QLabel>(install, "error")->text(), QStringLiteral("Enter the SSH target as ann@mini.your-tailnet.ts.net"));
        expectErrorGlyph(install);
        shoot(QStringLiteral("install_dialog_error") + suffix);
    }

    // The first server paired makes its Ostrel profile active. A second pairing must leave the
    // user's later choice alone.
    void firstPairingActivatesOstrelLaterOnesDoNot()
    {
        FakeCompanionServer first;
        reachFakeCompanion(first.port());
        QCOMPARE(waitTask(awaitProvider(activeProfileIdProvider)), std::nullopt);
        PairDialog *dialog = openPair(first.code(), QStringLiteral("localhost"));
        QTest::mouseClick(in<QPushButton>(dialog, "pair"), Qt::LeftButton);
        // A successful pairing closes the dialog by itself, so its absence is the signal that the
        // rows can be read.
        QTRY_VERIFY_WITH_TIMEOUT(!top<PairDialog>(), 10000);
        const QList<Server> paired = servers();
        QCOMPARE(paired.size(), 1);
        const auto ostrel = waitTask(m_db->profileForEngine(paired[0].id, ServerEngine::Ostrel));
        QVERIFY(ostrel);
        // The active profile is checked twice: in the running provider and as the stored setting,
        // which has to agree with it.
        QTRY_COMPARE(activeProfileIdProvider.read().valueOrNull().value_or(std::nullopt), std::optional<QString>(ostrel->id));
        QCOMPARE(waitTask(m_db->getSetting(QStringLiteral("activeProfileId"))), std::optional<QString>(ostrel->id));

        const auto router = waitTask(m_db->profileForEngine(paired[0].id, ServerEngine::Router));
        // Picks the Router profile by hand, so that a second automatic switch to Ostrel would
        // show. With Ostrel still selected, a wrong switch would be harder to tell from no switch.
        waitTask(activeProfileIdProvider.notifier().select(router->id));
        FakeCompanionServer second;
        // Both servers are dialled as localhost; the second gets a different host name of its own,
        // and two rows are expected afterwards.
        second.setHost(QStringLiteral("other.tail1234.ts.net"));
        reachFakeCompanion(second.port());
        dialog = openPair(second.code(), QStringLiteral("localhost"));
        // Return in the code field has to submit just as a click on Pair does.
        QTest::keyClick(in<QLineEdit>(dialog, "code"), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!top<PairDialog>(), 10000);
        QCOMPARE(servers().size(), 2);
        QCOMPARE(activeProfileIdProvider.read().valueOrNull().value_or(std::nullopt), std::optional<QString>(router->id));
    }

    void closedDuringTheRequestStoresButActivatesNothing()
    {
        FakeCompanionServer fake;
        reachFakeCompanion(fake.port());
        // The reply succeeds but its head is delayed by 400, which leaves a gap in which the
        // dialog can be closed while the request is under way.
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/pair")).handle([&fake](const RecordedRequest &) {
            return FakeReply::json(200, fake.bundle(true)).delayHead(400);
        });
        PairDialog *dialog = openPair(fake.code(), QStringLiteral("localhost"));
        QTest::mouseClick(in<QPushButton>(dialog, "pair"), Qt::LeftButton);
        QVERIFY(dialog->isBusy());
        QVERIFY(!in<QPushButton>(dialog, "pair")->isEnabled());
        // Closing before the request reached the server would test a different case, so the count
        // is awaited first.
        QTRY_VERIFY(fake.http().requestCount() == 1);
        dialog->finish(); // as a click outside does
        // The server has accepted the pairing, so it must be stored even though the dialog that
        // asked for it is gone.
        QTRY_COMPARE_WITH_TIMEOUT(servers().size(), 1, 10000);
        settleDatabase(*m_db); // the pairing has written all it will
        QCOMPARE(waitTask(m_db->getSetting(QStringLiteral("activeProfileId"))), std::nullopt);
    }

    void argumentsManualCommandAndCodeLines()
    {
        using C = InstallPackageDialog::Choices;
        // Default choices give all three engines. In the braces the first three values are Ostrel,
        // Router and SearXNG, then come the model and the language-only switch.
        QCOMPARE(InstallPackageDialog::installArgs(C{}),
                 (QStringList{"--yes", "--skip-sysctl", "--with", "ostrel,router,searxng"}));
        // The blanks around the model are trimmed: "  m/x  " is passed on as "m/x".
        QCOMPARE(InstallPackageDialog::installArgs(C{false, true, false, QStringLiteral("  m/x  "), true}),
                 (QStringList{"--yes", "--skip-sysctl", "--with", "router", "--model", "m/x", "--language-only"}));
        // The command is meant for pasting into a shell, so each argument is put in single quotes.
        // An apostrophe closes the quotes, adds an escaped one and opens them again: Ann's model
        // becomes 'Ann'\''s model'. The --yes and --skip-sysctl arguments of the automatic run are
        // left out here.
        QCOMPARE(InstallPackageDialog::manualCommand(C{false, false, true, QStringLiteral("Ann's model"), true}),
                 QStringLiteral("tar xzf korvaneServer.tar.gz && cd mini && ./install.sh '--with' 'searxng' '--model' "
                                "'Ann'\\''s model' '--language-only'"));
        // A code is six lower-case words joined by hyphens and must fill its line apart from white
        // space around it. Five words, a capital letter or a "code:" in front give nothing, so
        // ordinary log text is not taken for a code.
        const QList<std::pair<QString, std::optional<QString>>> lines{
            {QStringLiteral("  amber-bison-cedar-delta-ember-fjord \t"), QStringLiteral("amber-bison-cedar-delta-ember-fjord")},
            {QStringLiteral("amber-bison-cedar-delta-ember"), std::nullopt},
            {QStringLiteral("Amber-bison-cedar-delta-ember-fjord"), std::nullopt},
            {QStringLiteral("code: amber-bison-cedar-delta-ember-fjord"), std::nullopt},
        };
        for (const auto &[line, code] : lines)
            QCOMPARE(InstallPackageDialog::codeIn(line), code);
    }

    void targetEngineAndPackageErrors()
    {
        InstallPackageDialog *dialog = openInstall(std::nullopt, QStringLiteral("mini.tail1234.ts.net"));
        QVERIFY(dialog);
        // A given host name is filled in behind the "@", which leaves the user name to be typed in
        // front.
        QCOMPARE(in<QLineEdit>(dialog, "target")->text(), QStringLiteral("@mini.tail1234.ts.net"));
        QVERIFY(in<QLabel>(dialog, "manual")->text().endsWith(
            QStringLiteral("./install.sh '--with' 'ostrel,router,searxng'")));
        QTest::mouseClick(in<QPushButton>(dialog, "install"), Qt::LeftButton);
        const QString targetError = QStringLiteral("Enter the SSH target as ann@mini.your-tailnet.ts.net");
        QCOMPARE(in<QLabel>(dialog, "error")->text(), targetError);
        // This text has an "@" and something on both sides of it, but ssh would read a leading
        // dash as an option and not as a host.
        in<QLineEdit>(dialog, "target")->setText(QStringLiteral("-oProxyCommand=x@h"));
        QTest::mouseClick(in<QPushButton>(dialog, "install"), Qt::LeftButton);
        QCOMPARE(in<QLabel>(dialog, "error")->text(), targetError);

        in<QLineEdit>(dialog, "target")->setText(QStringLiteral("ann@mini"));
        // All three boxes start ticked, so one click each clears them. The click lands 6 pixels
        // from the left, on the box itself, because the middle of a wide check box may lie beyond
        // its label.
        for (const char *box : {"engine-ostrel", "engine-router", "engine-searxng"})
            QTest::mouseClick(in<QCheckBox>(dialog, box), Qt::LeftButton, {}, QPoint(6, in<QCheckBox>(dialog, box)->height() / 2));
        QVERIFY(!in<QLineEdit>(dialog, "model")->isEnabled());
        QTest::mouseClick(in<QPushButton>(dialog, "install"), Qt::LeftButton);
        QCOMPARE(in<QLabel>(dialog, "error")->text(), QStringLiteral("Pick at least one engine"));

        // Without a package that passed its check nothing is sent.
        in<QCheckBox>(dialog, "engine-searxng")->setChecked(true);
        setInstallerPackageFiles(m_bin->filePath(QStringLiteral("missing.tar.gz")), m_bin->filePath(QStringLiteral("missing.sig")));
        bundledPackageProvider.invalidate();
        TempDir stub;
        // The script leaves this file behind if it is ever started. Its absence at the end proves
        // that ssh was not run at all, which the error text alone would not show.
        const QString marker = stub.filePath(QStringLiteral("ran"));
        const QString ssh = stub.write(QStringLiteral("ssh"), "#!/bin/sh\ntouch " + marker.toUtf8() + "\n");
        QFile::setPermissions(ssh, QFile::permissions(ssh) | QFileDevice::ExeOwner);
        remoteShellProvider.notifier().setState(std::make_shared<RemoteShell>(ssh));
        QTest::mouseClick(in<QPushButton>(dialog, "install"), Qt::LeftButton);
        QTRY_COMPARE(in<QLabel>(dialog, "error")->text(), QStringLiteral("The installer package is missing or damaged."));
        QVERIFY(!dialog->isRunning());
        QVERIFY(!QFile::exists(marker));
        // After the failed check both buttons carry their idle labels, so another try is possible.
        QCOMPARE(in<QPushButton>(dialog, "install")->text(), QStringLiteral("Install"));
        QCOMPARE(in<QPushButton>(dialog, "cancel")->text(), QStringLiteral("Cancel"));
    }

    // While the installer runs, Escape and a click beside the card keep the dialog and its run;
    // its own Cancel stops ssh and says so.
    void aRunningInstallEndsOnlyThroughItsCancel()
    {
        TempDir stub;
        const QString pidFile = stub.filePath(QStringLiteral("pid"));
        // The shell writes its process id first and then turns into sleep through exec, which
        // keeps that id. The number in the file is thus the very process that Cancel has to end;
        // without exec, sleep would be a child with another id.
        const QString ssh = stub.write(QStringLiteral("ssh"), "#!/bin/sh\necho $$ > " + pidFile.toUtf8() + "\necho started\nexec sleep 60\n");
        QFile::setPermissions(ssh, QFile::permissions(ssh) | QFileDevice::ExeOwner);
        remoteShellProvider.notifier().setState(std::make_shared<RemoteShell>(ssh));
        carryPackage(installerPackage(0, false));
        InstallPackageDialog *dialog = openInstall(QStringLiteral("ann@mini"));
        QVERIFY(dialog);
        QTest::mouseClick(in<QPushButton>(dialog, "install"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(in<LogPane>(dialog, "log")->toPlainText().contains(QStringLiteral("started")), 10000);
        // An empty file may exist for a moment before the number is in it, so the size is awaited
        // and not just the file.
        QTRY_VERIFY(QFile(pidFile).size() > 0);
        QFile pidText(pidFile);
        QVERIFY(pidText.open(QIODevice::ReadOnly));
        const qint64 pid = pidText.readAll().trimmed().toLongLong();
        QVERIFY(pid > 0);

        QTest::keyClick(in<QLineEdit>(dialog, "target"), Qt::Key_Escape);
        QWidget *veil = dialog->parentWidget();
        // The card's parent covers the area around it, and the point (2, 2) lies in the corner,
        // well away from the card.
        QTest::mouseClick(veil, Qt::LeftButton, {}, QPoint(2, 2));
        QCOMPARE(top<InstallPackageDialog>(), dialog);
        QVERIFY(dialog->isRunning());

        QTest::mouseClick(in<QPushButton>(dialog, "cancel"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->isRunning(), 10000);
        QCOMPARE(in<QLabel>(dialog, "error")->text(), QString::fromLatin1(RemoteShell::kInstallCancelled));
        // Signal 0 sends nothing and only asks whether the process exists. An ended child that has
        // not been waited for still counts as existing, so this passes only once it has been
        // reaped too.
        QTRY_VERIFY(::kill(pid_t(pid), 0) != 0); // ssh is gone
        // A cancelled run leaves the dialog open, so that its message can be read.
        QCOMPARE(top<InstallPackageDialog>(), dialog);
        // Idle again: Escape closes it.
        QTest::keyClick(in<QLineEdit>(dialog, "target"), Qt::Key_Escape);
        QTRY_VERIFY(!top<InstallPackageDialog>());
    }

    // Long failure texts, from ssh and from the server, wrap inside their rows.
    void longFailuresWrapInsideTheirRows()
    {
        m_window->resize(1100, 740);
        const QByteArray host = "ann-studio-with-a-rather-long-machine-name.tail1234abcd.ts.net";
        const QByteArray sshSays = "kex_exchange_identification: read: Connection reset by peer\n"
                                   "Connection reset by fd7a:115c:a1e0:ab12:4843:cd96:6258:b240 port 22\n"
                                   "ssh: Could not resolve hostname " + host + ": Temporary failure in name resolution\n"
                                   "ssh_dispatch_run_fatal: Connection to 100.64.0.2 port 22: Broken pipe";
        TempDir stub;
        // The script first reads all its input, so the sender can finish writing the package
        // before ssh ends. It then prints the text to stderr and exits with 255, the status ssh
        // uses for its own errors. The text sits in single quotes in the script and so must not
        // contain one.
        const QString ssh = stub.write(QStringLiteral("ssh"), "#!/bin/sh\ncat >/dev/null\nprintf '%s\\n' '" + sshSays + "' >&2\nexit 255\n");
        QFile::setPermissions(ssh, QFile::permissions(ssh) | QFileDevice::ExeOwner);
        remoteShellProvider.notifier().setState(std::make_shared<RemoteShell>(ssh));
        carryPackage(installerPackage(0, false));
        InstallPackageDialog *install = openInstall(QStringLiteral("ann@") + QString::fromLatin1(host));
        QVERIFY(install);
        QTest::mouseClick(in<QPushButton>(install, "install"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!install->isRunning() && !in<QLabel>(install, "error")->text().isEmpty(), 10000);
        // The expected text comes from the same function and the same lines, so a change of
        // wording does not break this layout test. The next check makes sure that the long host
        // name is really part of it.
        const QString sshFailure = RemoteShell::describeExit(255, QString::fromLatin1(sshSays).split(QLatin1Char('\n')));
        QVERIFY(sshFailure.contains(QString::fromLatin1(host)));
        expectWrappedFailure(install, sshFailure);
        shoot(QStringLiteral("install_dialog_long_failure"));
        // With no run under way, Cancel closes the dialog.
        QTest::mouseClick(in<QPushButton>(install, "cancel"), Qt::LeftButton);
        QTRY_VERIFY(!top<InstallPackageDialog>());

        FakeCompanionServer fake;
        reachFakeCompanion(fake.port());
        const QString refused = QStringLiteral("This pairing code belongs to another server on the tailnet (") + QString::fromLatin1(host)
            + QStringLiteral("). Open the korvaneServer menu on the server you want to pair with, make a new code there and type it "
                             "here within ten minutes; codes that were shown before are no longer valid.");
        // An error text in the body is shown as it stands, in place of the general message that a
        // 403 with an empty object gives.
        fake.http().on(QStringLiteral("POST"), QStringLiteral("/pair")).replyOnce(FakeReply::json(403, nlohmann::ordered_json{{"error", refused.toStdString()}}));
        PairDialog *pair = openPair(fake.code(), QStringLiteral("localhost"));
        QVERIFY(pair);
        QTest::mouseClick(in<QPushButton>(pair, "pair"), Qt::LeftButton);
        // The click only starts the request; the helper waits for the text itself.
        expectWrappedFailure(pair, refused);
        shoot(QStringLiteral("pair_dialog_long_failure"));
    }

    // Goes the whole way: a run over real ssh without a code, a second run with one, then pairing
    // from the finished dialog. It needs KV_SSH for the ssh program and KV_SSH_TARGET for the
    // target.
    void installsOverSshAndPairsWithThePrintedCode()
    {
        const QString ssh = qEnvironmentVariable("KV_SSH");
        KV_REQUIRE_SERVICE(!ssh.isEmpty(), "sshd", "no sshd in this environment");
        remoteShellProvider.notifier().setState(std::make_shared<RemoteShell>(ssh));
        FakeCompanionServer fake; // its one-time code is the one the stand-in installer prints
        reachFakeCompanion(fake.port());

        // A run that prints no code ends with Close and Run again.
        carryPackage(installerPackage(0, false));
        InstallPackageDialog *dialog = openInstall(qEnvironmentVariable("KV_SSH_TARGET"));
        QVERIFY(dialog);
        QTest::mouseClick(in<QPushButton>(dialog, "install"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->isDone(), 30000);
        // The run succeeded but there is no code to pair with, so the dialog offers to repeat it
        // or to close, and hides the pairing button.
        QCOMPARE(in<QPushButton>(dialog, "install")->text(), QStringLiteral("Run again"));
        QCOMPARE(in<QPushButton>(dialog, "cancel")->text(), QStringLiteral("Close"));
        QVERIFY(!in<QPushButton>(dialog, "pairNow")->isVisible());

        // Swaps the package under the open dialog; the next click on the same button has to pick
        // it up.
        carryPackage(installerPackage(0, true));
        in<QLineEdit>(dialog, "model")->setText(QStringLiteral("mlx-community/Qwen3-8B-4bit"));
        QTest::mouseClick(in<QPushButton>(dialog, "install"), Qt::LeftButton);
        QVERIFY(dialog->isRunning());
        QVERIFY(in<QPushButton>(dialog, "cancel")->isEnabled()); // it would stop ssh
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->isRunning(), 30000);
        QCOMPARE(in<QLabel>(dialog, "error")->text(), QString());
        auto *log = in<LogPane>(dialog, "log");
        const QString text = log->toPlainText();
        // The installer echoes each argument on its own line. Seeing them in the log shows that
        // they came through the remote shell as separate words, in order.
        QVERIFY2(text.contains(QStringLiteral("arg:--with\narg:ostrel,router,searxng\narg:--model\narg:mlx-community/Qwen3-8B-4bit")),
                 qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("note on stderr")));
        QCOMPARE(dialog->pairingCode(), std::optional<QString>(QStringLiteral("amber-bison-cedar-delta-ember-fjord")));
        QCOMPARE(in<QLabel>(dialog, "doneText")->text(),
                 QStringLiteral("Installed. The pairing code is amber-bison-cedar-delta-ember-fjord (valid ten minutes)."));
        // The log has to follow its output to the last line, where the newest text stands.
        QTRY_VERIFY(log->isAtEnd());
        shoot(QStringLiteral("install_dialog_done"));

        QTest::mouseClick(in<QPushButton>(dialog, "pairNow"), Qt::LeftButton);
        QTRY_VERIFY(top<PairDialog>());
        PairDialog *pair = top<PairDialog>();
        // Host and code are carried over from the install dialog, so Return is enough to finish
        // the pairing.
        QCOMPARE(in<QLineEdit>(pair, "host")->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(in<QLineEdit>(pair, "code")->text(), QStringLiteral("amber-bison-cedar-delta-ember-fjord"));
        shoot(QStringLiteral("pair_dialog_after_install"));
        QTest::keyClick(in<QLineEdit>(pair, "code"), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!top<PairDialog>(), 10000);
        QCOMPARE(servers().size(), 1);
        // The stored control address is built from the host in the pairing dialog.
        QCOMPARE(servers()[0].controlUrl, QStringLiteral("https://127.0.0.1:8446"));
    }
};

// Supplies main() with a QApplication, which widgets need. The class with Q_OBJECT is defined in a
// source file, so its generated moc code has to be included below it.
QTEST_MAIN(TestServerDialogs)
#include "tst_server_dialogs_gui.moc"
