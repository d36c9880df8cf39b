#pragma once
#include <QMainWindow>
#include <QSettings>

#include <memory>

namespace kv::host {

// The program's one window. Its frame is kept under "KorvaneMainWindow" in the program's
// settings file; closing it is an exit request handed to the App.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Sets the saved frame, or 1100 × 740 centred on the screen's free area when none is saved,
    // and saves every later move and resize.
    void restoreFrame();

    // $XDG_CONFIG_HOME/korvane/korvane.conf. QSettings' default file needs an organisation name,
    // which this program does not have.
    [[nodiscard]] static QString settingsPath();

protected:
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // always: written even when it looks unchanged (the file may have gone meanwhile).
    void saveFrame(bool always = false);

    std::unique_ptr<QSettings> m_settings;
    bool m_frameRestored = false;
};

} // namespace kv::host
