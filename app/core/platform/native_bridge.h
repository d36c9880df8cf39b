#pragma once
#include "kv_export.h"
#include "core/platform/method_channel.h"
#include "core/providers/providers.h"

#include <QByteArray>
#include <QDateTime>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>

namespace kv {

// What the pasteboard holds: file paths, else a PNG image, else nothing.
struct KV_APP_EXPORT PasteboardContent {
    QStringList files;
    std::optional<QByteArray> image;

    [[nodiscard]] bool isEmpty() const { return files.isEmpty() && !image; }
    friend bool operator==(const PasteboardContent &, const PasteboardContent &) = default;
};

// The host's software updater.
struct KV_APP_EXPORT UpdaterState {
    bool automatic = false;
    bool asked = false;
    bool canCheck = false;
    QString version;
    QString build;
    QString feedHost;
    std::optional<QDateTime> lastCheck;

    friend bool operator==(const UpdaterState &, const UpdaterState &) = default;
};

// An error answer of the host: its code ("args", "bookmark") and message.
class KV_APP_EXPORT NativeException : public std::runtime_error {
public:
    NativeException(QString code, QString message);
    [[nodiscard]] const QString &code() const { return m_code; }
    [[nodiscard]] const QString &message() const { return m_message; }

private:
    QString m_code;
    QString m_message;
};

// The host answered with a value of a type the operation does not take.
class KV_APP_EXPORT NativeTypeError : public std::runtime_error {
public:
    explicit NativeTypeError(const QString &what);
};

// What only the host program can do, asked over the channel "korvane/native".
// Without a host handler (or when the host does not implement a method) every operation gives
// its default: null, the empty content, false, or nothing. Host errors are thrown as NativeException.
class KV_APP_EXPORT NativeBridge {
public:
    explicit NativeBridge(MethodChannel &channel = MethodChannel::named(QString::fromLatin1(kNativeChannelName)));

    [[nodiscard]] QCoro::Task<std::optional<QString>> extractText(QString path);
    [[nodiscard]] QCoro::Task<PasteboardContent> readPasteboard();
    [[nodiscard]] QCoro::Task<std::optional<QString>> createBookmark(QString path);
    [[nodiscard]] QCoro::Task<std::optional<QString>> resolveBookmark(QString bookmark);
    [[nodiscard]] QCoro::Task<bool> downloadUbiquitousItem(QString path);
    [[nodiscard]] QCoro::Task<std::optional<UpdaterState>> updaterState();
    QCoro::Task<void> checkForUpdates();
    QCoro::Task<void> setAutomaticUpdateChecks(bool enabled);
    QCoro::Task<void> setLightDockIcon(bool light);
    QCoro::Task<void> openPath(QString path);
    QCoro::Task<void> revealInFinder(QString path);

    // The reply map of "updates.state" as an UpdaterState.
    [[nodiscard]] static UpdaterState updaterStateFromMap(const QVariantMap &map);

private:
    MethodChannel *m_channel;
};

extern KV_APP_EXPORT const Provider<std::shared_ptr<NativeBridge>> nativeBridgeProvider;

} // namespace kv
