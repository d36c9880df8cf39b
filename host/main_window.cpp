#include "main_window.h"

#include "main.h"

#include <QCloseEvent>
#include <QScreen>
#include <QStandardPaths>

namespace kv::host {
namespace {

const QString kFrameKey = QStringLiteral("KorvaneMainWindow");

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , m_settings(std::make_unique<QSettings>(settingsPath(), QSettings::IniFormat))
{
    setWindowTitle(QStringLiteral("Korvane"));
    setMinimumSize(820, 560);
}

MainWindow::~MainWindow() = default;

QString MainWindow::settingsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/korvane.conf");
}

void MainWindow::restoreFrame()
{
    const QByteArray saved = m_settings->value(kFrameKey).toByteArray();
    if (saved.isEmpty() || !restoreGeometry(saved)) {
        resize(1100, 740);
        QScreen *target = screen();
        if (target) {
            QRect frame = geometry();
            frame.moveCenter(target->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    m_frameRestored = true;
}

void MainWindow::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    saveFrame();
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    saveFrame();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    saveFrame(true);
    m_settings->sync();
    event->accept();
    kv::requestAppExit();
}

void MainWindow::saveFrame(bool always)
{
    // Before the saved frame is back, the window's size is only the toolkit's default.
    if (!m_frameRestored)
        return;
    // The frame just restored comes back through the show's own move and resize, before the first
    // frame: the file is written only when the frame really changed.
    const QByteArray frame = saveGeometry();
    if (always || m_settings->value(kFrameKey).toByteArray() != frame)
        m_settings->setValue(kFrameKey, frame);
}

} // namespace kv::host
