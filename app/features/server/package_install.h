#pragma once
#include "core/async/cancellation_token.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

namespace kv {

// One run of the carried installer package on a server over SSH, without widgets: the lines it
// prints, then how it ended. The run keeps this object alive; a view that goes away drops it.
class KV_APP_EXPORT PackageInstall : public QObject, public std::enable_shared_from_this<PackageInstall> {
    Q_OBJECT
public:
    [[nodiscard]] static std::shared_ptr<PackageInstall> create();

    QCoro::Task<> run(QStringList arguments, QString target);
    // Stops ssh; the run then ends with its failure.
    void cancel();
    [[nodiscard]] bool cancelled() const { return m_stop->cancelled(); }
    // Stops reading and reporting; the remote run goes on.
    void drop() { m_dropped = true; }

Q_SIGNALS:
    void lineAdded(const QString &line);
    // done: the installer ran to its end; otherwise failure says why.
    void finished(bool done, const std::optional<QString> &failure);

private:
    PackageInstall() = default;

    CancellationTokenPtr m_stop = CancellationToken::create();
    bool m_dropped = false;
};

} // namespace kv
