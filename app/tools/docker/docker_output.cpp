/*
 * Turns the JSON and port text that docker commands print into Markdown tables and a short
 * container summary. The table renderers work on lists of entries, which parseJsonLines() builds
 * from raw output, while renderInspect() parses its input as one document. Fields are mostly read
 * through text(), which gives an empty string for a missing key. Malformed JSON does not throw: it
 * is dropped or answered with a fixed message. Calls share nothing but constants, so their order
 * does not matter.
 */
#include "tools/docker/docker_output.h"

#include "core/client/tool_args.h"

#include <QRegularExpression>
#include <QStringList>

namespace kv {

namespace {

const QString kArrow = QStringLiteral("\u2192");

QString trimEnd(QString text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    text.truncate(end);
    return text;
}

void addOnce(QStringList &list, const QString &value)
{
    if (!list.contains(value))
        list << value;
}

// Returns a reference into entry or to fallback, so both must outlive the result; renderInspect()
// passes a static empty object for that reason. A key that is missing, null or not an object gives
// the fallback, which lets nested lookups follow without checks.
const DockerEntry &objectOr(const DockerEntry &entry, const char *key, const DockerEntry &fallback)
{
    if (entry.is_object()) {
        const auto it = entry.find(key);
        if (it != entry.end() && it->is_object())
            return *it;
    }
    return fallback;
}

} // namespace

QString DockerOutput::text(const DockerEntry &entry, const char *key)
{
    if (!entry.is_object())
        return {};
    const auto it = entry.find(key);
    return it == entry.end() ? QString() : jsonText(*it);
}

DockerEntries DockerOutput::parseJsonLines(const QString &input)
{
    DockerEntries entries;
    const QString trimmed = input.trimmed();
    if (trimmed.isEmpty())
        return entries;
    // The first character decides between one JSON array and one object per line. A broken array
    // yields no entries at all, while in line mode a broken line costs only itself.
    if (trimmed.startsWith(QLatin1Char('['))) {
        const auto parsed = DockerEntry::parse(trimmed.toStdString(), nullptr, false);
        if (parsed.is_discarded() || !parsed.is_array())
            return entries;
        for (const auto &item : parsed) {
            if (item.is_object())
                entries.push_back(item);
        }
        return entries;
    }
    for (const QString &raw : trimmed.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        // Skips warnings and other plain text between the objects. Each object must fit on one
        // line: one spread over several lines is lost.
        if (!line.startsWith(QLatin1Char('{')))
            continue;
        auto parsed = DockerEntry::parse(line.toStdString(), nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object())
            entries.push_back(std::move(parsed));
    }
    return entries;
}

QString DockerOutput::ports(const QString &input)
{
    // Drops the bind address: a piece ending in :8080->80/tcp becomes 8080→80/tcp. IPv4 and IPv6
    // bindings of one port then read alike, and addOnce() keeps one. Pieces that do not match,
    // such as 80/tcp or a port range, stay whole.
    static const QRegularExpression mapping(QStringLiteral(R"(:(\d+)->(\d+/\w+)$)"));
    QStringList out;
    for (const QString &raw : input.split(QLatin1Char(','))) {
        const QString piece = raw.trimmed();
        if (piece.isEmpty())
            continue;
        const auto m = mapping.match(piece);
        addOnce(out, m.hasMatch() ? m.captured(1) + kArrow + m.captured(2) : piece);
    }
    return out.join(QStringLiteral(", "));
}

std::optional<QString> DockerOutput::serviceOf(const DockerEntry &entry)
{
    static const QString prefix = QStringLiteral("com.docker.compose.service=");
    // Labels are read as one comma-joined string of key=value pairs. Without a match the result is
    // nullopt, which renderRows() shows as an empty cell.
    for (const QString &piece : text(entry, "Labels").split(QLatin1Char(','))) {
        if (piece.startsWith(prefix))
            return piece.mid(prefix.size());
    }
    return std::nullopt;
}

QString DockerOutput::renderRows(const DockerEntries &entries)
{
    if (entries.empty())
        return QStringLiteral("No containers.");
    QStringList lines{QStringLiteral("| name | service | image | status | ports |"), QStringLiteral("|---|---|---|---|---|")};
    for (const auto &e : entries) {
        lines << QStringLiteral("| ") + text(e, "Names") + QStringLiteral(" | ") + serviceOf(e).value_or(QString())
                + QStringLiteral(" | ") + text(e, "Image") + QStringLiteral(" | ") + text(e, "Status")
                + QStringLiteral(" | ") + ports(text(e, "Ports")) + QStringLiteral(" |");
    }
    return trimEnd(lines.join(QLatin1Char('\n')));
}

QString DockerOutput::renderComposePs(const QString &input)
{
    const DockerEntries entries = parseJsonLines(input);
    if (entries.empty())
        return QStringLiteral("No services running.");
    QStringList lines{QStringLiteral("| service | state | status | ports |"), QStringLiteral("|---|---|---|---|")};
    for (const auto &e : entries) {
        QString portText;
        const auto publishers = e.find("Publishers");
        // A filled Publishers array wins over the Ports text, which is used when the array is
        // missing or empty.
        if (publishers != e.end() && publishers->is_array() && !publishers->empty()) {
            QStringList published;
            for (const auto &p : *publishers) {
                if (!p.is_object())
                    continue;
                const QString port = text(p, "PublishedPort");
                // Port 0 means the container port is not published on the host.
                if (port.isEmpty() || port == QLatin1String("0"))
                    continue;
                // 8080 and 80 give 8080→80. The protocol is not shown, so tcp and udp on the same
                // ports merge into one item.
                addOnce(published, port + kArrow + text(p, "TargetPort"));
            }
            portText = published.join(QStringLiteral(", "));
        } else {
            portText = ports(text(e, "Ports"));
        }
        // Name stands in only when the Service key is absent; an empty Service stays empty.
        const QString service = e.contains("Service") ? text(e, "Service") : text(e, "Name");
        lines << QStringLiteral("| ") + service + QStringLiteral(" | ") + text(e, "State") + QStringLiteral(" | ")
                + text(e, "Status") + QStringLiteral(" | ") + portText + QStringLiteral(" |");
    }
    return trimEnd(lines.join(QLatin1Char('\n')));
}

QString DockerOutput::renderInspect(const QString &input)
{
    auto parsed = DockerEntry::parse(input.toStdString(), nullptr, false);
    if (parsed.is_discarded())
        return QStringLiteral("Could not parse docker inspect output.");
    // A bare object is wrapped so that the code below can take the first element either way; later
    // elements are ignored.
    if (!parsed.is_array())
        parsed = DockerEntry::array({parsed});
    if (parsed.empty())
        return QStringLiteral("No such container.");

    static const DockerEntry empty = DockerEntry::object();
    const DockerEntry &first = parsed.front();
    const DockerEntry &config = objectOr(first, "Config", empty);
    const DockerEntry &state = objectOr(first, "State", empty);
    const DockerEntry &network = objectOr(first, "NetworkSettings", empty);

    QStringList lines;
    QString name = text(first, "Name");
    // Removes the first slash only, so /web becomes web.
    if (const qsizetype slash = name.indexOf(QLatin1Char('/')); slash >= 0)
        name.remove(slash, 1);
    lines << QStringLiteral("Name: ") + name;
    lines << QStringLiteral("Image: ") + text(config, "Image");

    const QString status = text(state, "Status");
    QString stateLine = QStringLiteral("State: ") + status;
    const DockerEntry &health = objectOr(state, "Health", empty);
    if (health.contains("Status"))
        stateLine += QStringLiteral(" · health ") + text(health, "Status");
    // The exit code is shown only once the container is not running: status exited with code 137
    // gives "State: exited · exit 137".
    if (state.contains("ExitCode") && status != QLatin1String("running"))
        stateLine += QStringLiteral(" · exit ") + text(state, "ExitCode");
    lines << stateLine;

    QStringList envNames;
    if (const auto env = config.find("Env"); env != config.end() && env->is_array()) {
        for (const auto &item : *env) {
            // The value may be a secret: only the part before "=" ever leaves this function.
            const QString entry = jsonText(item);
            envNames << entry.left(entry.indexOf(QLatin1Char('=')));
        }
    }
    lines << QStringLiteral("Env (names only, values masked): ")
            + (envNames.isEmpty() ? QStringLiteral("none") : envNames.join(QStringLiteral(", ")));

    QString mounts;
    if (const auto list = first.find("Mounts"); list != first.end() && list->is_array()) {
        for (const auto &m : *list) {
            if (!m.is_object())
                continue;
            mounts += QStringLiteral("\n  ") + text(m, "Source") + QStringLiteral(" \u2192 ") + text(m, "Destination");
            // Only an explicit false marks a mount read-only; a missing or non-boolean RW adds
            // nothing.
            if (const auto rw = m.find("RW"); rw != m.end() && rw->is_boolean() && !rw->get<bool>())
                mounts += QStringLiteral(" (ro)");
        }
    }
    lines << QStringLiteral("Mounts: ") + (mounts.isEmpty() ? QStringLiteral("none") : mounts);

    QStringList networks;
    for (const auto &item : objectOr(network, "Networks", empty).items())
        networks << QString::fromStdString(item.key());
    lines << QStringLiteral("Networks: ") + (networks.isEmpty() ? QStringLiteral("none") : networks.join(QStringLiteral(", ")));

    const DockerEntry &portMap = objectOr(network, "Ports", empty);
    // Unlike the lines above, which say none, Ports is left out when empty.
    if (!portMap.empty()) {
        QStringList published;
        for (const auto &item : portMap.items()) {
            QString piece = QString::fromStdString(item.key());
            // A null value is a port exposed but not published, so 80/tcp stands alone; bindings
            // on 8080 and 8081 give 80/tcp ← 8080/8081. Equal host ports are not merged here,
            // unlike in ports().
            if (!item.value().is_null()) {
                QStringList hostPorts;
                if (item.value().is_array()) {
                    for (const auto &binding : item.value())
                        hostPorts << text(binding, "HostPort");
                }
                piece += QStringLiteral(" \u2190 ") + hostPorts.join(QLatin1Char('/'));
            }
            published << piece;
        }
        lines << QStringLiteral("Ports: ") + published.join(QStringLiteral(", "));
    }
    return trimEnd(lines.join(QLatin1Char('\n')));
}

} // namespace kv
