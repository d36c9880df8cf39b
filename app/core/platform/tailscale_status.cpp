/*
 * Finds the tailscale command line tool, runs it under a time limit and turns its JSON into values
 * the program can show and search. read() picks the first existing candidate path, waits for the
 * process and hands the output to parse(), which builds the status and its peers. A failed start,
 * a timeout or unreadable output ends as a status with error set. summary() and peer() work on
 * that finished value alone. The candidate list is state shared by the whole process, so an
 * override must be set before the read that should use it.
 */
#include "core/platform/tailscale_status.h"

#include "core/platform/platform_text.h"
#include "core/client/wire_json.h"
#include "core/async/completion_latch.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace kv {

using wire::Json;

namespace {

// Paths set in place of the defaults (tests put a stand-in there).
std::optional<QStringList> &setCandidates()
{
    static std::optional<QStringList> list;
    return list;
}

QString stripDot(const QString &text)
{
    return text.endsWith(QLatin1Char('.')) ? text.chopped(1) : text;
}

// The host part of what someone typed. A port is cut only from "[v6]:port" or from a text with
// a single ":", so a full IPv6 address (eight groups, no "::") keeps all its groups.
QString normaliseHost(const QString &text)
{
    QString h = text.trimmed().toLower();
    if (h.contains(QLatin1String("://"))) {
        const QUrl url(h);
        if (url.isValid() && !url.host().isEmpty())
            return url.host();
    }
    // The path goes before the colons are counted, so a ":" inside it cannot be taken for a port
    // separator.
    const qsizetype slash = h.indexOf(QLatin1Char('/'));
    if (slash >= 0)
        h.truncate(slash);
    if (h.startsWith(QLatin1Char('['))) {
        const qsizetype close = h.indexOf(QLatin1Char(']'));
        if (close > 0)
            return h.mid(1, close - 1);
    }
    // Two or more colons mean a bare IPv6 address, where cutting at the first one would leave only
    // its first group.
    if (h.count(QLatin1Char(':')) == 1)
        h.truncate(h.indexOf(QLatin1Char(':')));
    return h;
}

// Member readers: absent and null both count as absent; any other type fails.
std::optional<QString> textMember(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        wire::wrongType(*it, "string");
    return QString::fromStdString(it->get<std::string>());
}

const Json *objectMember(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    if (!it->is_object())
        wire::wrongType(*it, "object");
    return &*it;
}

QStringList textListMember(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    if (!it->is_array())
        wire::wrongType(*it, "array");
    QStringList out;
    for (const Json &item : *it)
        out << wire::text(item);
    return out;
}

// Used for members whose value is not kept: the list is read and dropped, but a wrong type still
// makes the whole parse fail.
void checkArrayMember(const Json &object, const char *key)
{
    (void)textListMember(object, key);
}

// A status for a tool that was found but gave no usable answer. It leaves backendState empty,
// which is how summary() tells this case from a real state.
TailscaleStatus failed(QString error)
{
    TailscaleStatus s;
    s.installed = true;
    s.error = std::move(error);
    return s;
}

} // namespace

// ---- TailscalePeer ----

TailscalePeer TailscalePeer::fromJson(const Json &json)
{
    TailscalePeer p;
    p.dnsName = stripDot(textMember(json, "DNSName").value_or(QString()));
    p.hostName = textMember(json, "HostName").value_or(QString());
    const auto online = json.find("Online");
    // More lenient than the readers around it: a missing, null or non-boolean value counts as
    // offline and does not throw.
    p.online = online != json.end() && online->is_boolean() && online->get<bool>();
    p.ips = textListMember(json, "TailscaleIPs");
    p.os = textMember(json, "OS");
    checkArrayMember(json, "SSH_HostKeys");
    return p;
}

bool TailscalePeer::matches(const QString &host) const
{
    const QString h = normaliseHost(host);
    // Without this, empty input would equal the empty dnsName or hostName that a peer may have.
    if (h.isEmpty())
        return false;
    const QString dns = dnsName.toLower();
    if (dns == h || hostName.toLower() == h)
        return true;
    // A fully qualified name may be typed with its final dot, while dnsName is stored without it:
    // "box.example." is compared as "box.example".
    if (h.endsWith(QLatin1Char('.')) && dns == h.chopped(1))
        return true;
    // Addresses are compared as text, so the spelling has to be the one the tool reported.
    return ips.contains(h);
}

// ---- TailscaleStatus ----

QStringList TailscaleStatus::defaultBinaryCandidates()
{
    // The macOS app and Homebrew, the usual Linux install locations, then the search path as it
    // is now (a snap or a package elsewhere).
    QStringList list{QStringLiteral("/Applications/Tailscale.app/Contents/MacOS/Tailscale"),
                     QStringLiteral("/opt/homebrew/bin/tailscale"), QStringLiteral("/usr/local/bin/tailscale"),
                     QStringLiteral("/usr/bin/tailscale")};
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("tailscale"));
    if (!onPath.isEmpty() && !list.contains(onPath))
        list << onPath;
    return list;
}

// The override replaces the defaults as a whole. An empty list that was set is still an override
// and means the tool is not found.
QStringList TailscaleStatus::binaryCandidates() { return setCandidates().value_or(defaultBinaryCandidates()); }

void TailscaleStatus::setBinaryCandidates(QStringList list) { setCandidates() = std::move(list); }

std::optional<QString> TailscaleStatus::binaryPath() { return binaryPath(binaryCandidates()); }

std::optional<QString> TailscaleStatus::binaryPath(const QStringList &list)
{
    // Being a file is enough to be chosen. One that cannot be run shows up in read() as a failed
    // start, and later candidates are not tried.
    for (const QString &path : list)
        if (QFileInfo(path).isFile())
            return path;
    return std::nullopt;
}

QCoro::Task<TailscaleStatus> TailscaleStatus::read() { return read(binaryCandidates()); }

QCoro::Task<TailscaleStatus> TailscaleStatus::read(QStringList list, std::chrono::milliseconds limit)
{
    const std::optional<QString> path = binaryPath(list);
    // No tool is not an error: the default status has installed false and no error text.
    if (!path)
        co_return TailscaleStatus{};

    // Held by pointer so that the timeout path below can give up ownership of a process that is
    // still running.
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SHLVL"), QStringLiteral("1"));
    process->setProcessEnvironment(env);
    process->setProgram(*path);
    process->setArguments({QStringLiteral("status"), QStringLiteral("--json")});

    // Three events open the same latch: the process finished, it could not start, or the limit
    // passed. The code after the wait tells them apart by startFailed and the process state.
    auto latch = CompletionLatch::create();
    auto startFailed = std::make_shared<bool>(false);
    QObject::connect(process.get(), &QProcess::finished, [latch] { latch->set(); });
    // QProcess does not emit finished when the start fails, so without this the wait would last
    // until the limit. Other errors are left to finished or the timer.
    QObject::connect(process.get(), &QProcess::errorOccurred, [latch, startFailed](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            *startFailed = true;
            latch->set();
        }
    });
    QTimer limitTimer;
    limitTimer.setSingleShot(true);
    QObject::connect(&limitTimer, &QTimer::timeout, [latch] { latch->set(); });
    // The connections and the timer are in place before start(), so an early failure signal is not
    // missed.
    limitTimer.start(limit);
    process->start();
    co_await latch->wait();

    if (*startFailed)
        co_return failed(QStringLiteral("Could not start %1: %2").arg(*path, process->errorString()));
    if (process->state() != QProcess::NotRunning) {
        // Stopped without waiting on the event loop; a tool that takes its time to die ends on
        // its own and then goes away.
        QProcess *stale = process.release();
        // The QProcess destructor would kill the tool and block until it ended. Released, the
        // object deletes itself on finished, which is connected before kill() so that the signal
        // cannot be missed.
        QObject::connect(stale, &QProcess::finished, stale, &QObject::deleteLater);
        stale->kill();
        co_return failed(QStringLiteral("No answer from %1 within %2 seconds").arg(*path).arg(limit.count() / 1000.0));
    }

    const QString out = QString::fromUtf8(process->readAllStandardOutput());
    const QString err = QString::fromUtf8(process->readAllStandardError()).trimmed();
    // A crash can leave a meaningless exit code, so a normal exit is required as well.
    const bool exitedZero = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    if (out.trimmed().startsWith(QLatin1Char('{'))) {
        try {
            TailscaleStatus status = parse(out);
            // The tool may exit with an error code and still print a valid status. A reported
            // backendState therefore outweighs the exit code.
            if (exitedZero || status.backendState)
                co_return status;
        } catch (const std::exception &e) {
            co_return failed(QString::fromUtf8(e.what()));
        }
        co_return failed(err);
    }
    // No JSON at all: the error text is what the tool wrote to standard error, or its standard
    // output when that is empty.
    co_return failed(err.isEmpty() ? out.trimmed() : err);
}

TailscaleStatus TailscaleStatus::parse(const QString &text)
{
    const Json json = wire::parse(text.toUtf8());
    if (!json.is_object())
        throw FormatError("Tailscale status is not a JSON object");
    // Stands in for an absent "Self" or "User", so the lookups below simply find nothing and need
    // no null checks.
    static const Json empty = Json::object();
    const Json *selfPtr = objectMember(json, "Self");
    const Json *usersPtr = objectMember(json, "User");
    const Json &self = selfPtr ? *selfPtr : empty;
    const Json &users = usersPtr ? *usersPtr : empty;

    TailscaleStatus s;
    s.installed = true;
    const auto userId = self.find("UserID");
    if (userId != self.end() && !userId->is_null()) {
        // An int64: its exact decimal text (never through a double) names the user entry.
        const auto user = users.find(wire::utf8(wire::text(*userId)));
        if (user != users.end() && user->is_object())
            s.loginName = textMember(*user, "LoginName");
    }
    const QStringList ips = textListMember(self, "TailscaleIPs");
    if (!ips.isEmpty())
        s.ip = ips.constFirst();
    const auto peers = json.find("Peer");
    if (peers != json.end() && peers->is_object()) {
        for (const auto &[key, value] : peers->items()) {
            // Entries that are not objects are skipped, but a wrong member type inside an object
            // throws and rejects the whole status.
            if (value.is_object())
                s.peers << TailscalePeer::fromJson(value);
        }
    }
    const QString dns = stripDot(textMember(self, "DNSName").value_or(QString()));
    // An empty name stays unset, so summary() can test dnsName alone before showing it.
    if (!dns.isEmpty())
        s.dnsName = dns;
    s.backendState = textMember(json, "BackendState");
    checkArrayMember(self, "SSH_HostKeys");
    return s;
}

QString TailscaleStatus::summary() const
{
    if (!installed)
        return QStringLiteral("Tailscale is not installed");
    // Comes before the state texts, which would otherwise report a failed read as an unknown
    // state.
    if (error && !backendState)
        return QStringLiteral("Tailscale is not responding (%1)").arg(*error);
    const QString state = backendState.value_or(QString());
    if (state == QLatin1String("Running")) {
        // The login name is preferred, then the device's DNS name, since either may be absent from
        // the JSON.
        const QString who = loginName ? *loginName : dnsName ? *dnsName : QStringLiteral("unknown");
        QString line = QStringLiteral("Connected as ") + who;
        if (dnsName)
            line += QStringLiteral(" \u00b7 ") + *dnsName;
        return line;
    }
    if (state == QLatin1String("NeedsLogin"))
        return QStringLiteral("Tailscale is installed but not signed in");
    if (state == QLatin1String("Stopped"))
        return QStringLiteral("Tailscale is signed in but disconnected");
    if (state == QLatin1String("NeedsMachineAuth"))
        return platform_text::pick("This Mac is waiting for approval in the Tailscale admin console",
                                   "This computer is waiting for approval in the Tailscale admin console");
    // Any state without its own sentence is shown by its raw name.
    return QStringLiteral("Tailscale state: ") + (backendState ? *backendState : QStringLiteral("unknown"));
}

std::optional<TailscalePeer> TailscaleStatus::peer(const QString &host) const
{
    // The tool's order decides: if two devices share a host name, the earlier one is returned.
    for (const TailscalePeer &p : peers)
        if (p.matches(host))
            return p;
    return std::nullopt;
}

// The lambda captures nothing, so its coroutine does not depend on the lambda object once it is
// suspended.
const FutureProvider<TailscaleStatus> tailscaleStatusProvider{
    [](Ref) -> QCoro::Task<TailscaleStatus> { co_return co_await TailscaleStatus::read(); },
    QStringLiteral("tailscaleStatusProvider")};

} // namespace kv
