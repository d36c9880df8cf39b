#pragma once
#include <QMainWindow>

namespace kv::host {

// The program's one window. Closing it is an exit request handed to the App.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);

protected:
    void closeEvent(QCloseEvent *event) override;
};

} // namespace kv::host
