/*
 * Turns one tool call into a request for the headless browser, and the JSON reply into result text
 * with an optional image. actionOf sorts a call into "local" or "remote" by its URL's host, and
 * defaultTiers gives each of these its tier. execute asks actionOf again to decide whether the
 * sidecar may leave this machine. When a local page leads elsewhere, execute throws
 * ToolNeedsAction instead of returning a result, so that the move can be asked for as a remote
 * call. Calls share nothing but the sidecar pointer and the folder function.
 */
#include "tools/browser/browser_snapshot_tool.h"

#include "tools/browser/browser_sidecar.h"
#include "tools/readable_text.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace kv {

namespace {

using namespace std::chrono_literals;

const QString kBadUrl = QStringLiteral("url must be an http or https URL");

// Only a real JSON boolean counts, so the text "true" or the number 1 gives false here and in
// isJsonFalse. execute picks the helper by the flag's default: isJsonTrue for flags that are off
// unless set, a negated isJsonFalse for those that are on. A flag of the wrong type thus falls
// back to its default.
bool isJsonTrue(const ToolArgs &args, const char *key)
{
    return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

bool isJsonFalse(const ToolArgs &args, const char *key)
{
    return args.is_object() && args.contains(key) && args[key].is_boolean() && !args[key].get<bool>();
}

// A key holding null counts as absent, so optional arguments sent as null get their defaults. Use
// it before indexing: [] on a const JSON object needs the key to exist.
bool has(const ToolArgs &object, const char *key)
{
    return object.is_object() && object.contains(key) && !object[key].is_null();
}

// A slash or colon in a call id must not reach the path: "call/1:a" becomes "call_1_a" and stays a
// single file name.
QString safeFileName(QString name)
{
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]"));
    return name.replace(unsafe, QStringLiteral("_"));
}

std::optional<QUrl> pageUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || url.host().isEmpty())
        return std::nullopt;
    return url;
}

ToolArgs property(const char *type, const char *description)
{
    return ToolArgs{{"type", type}, {"description", description}};
}

} // namespace

BrowserSnapshotTool::BrowserSnapshotTool(BrowserSidecar *sidecar, ScreenshotDir screenshotDir)
    : m_sidecar(sidecar)
    , m_screenshotDir(std::move(screenshotDir))
{
}

QString BrowserSnapshotTool::name() const
{
    return QStringLiteral("browser_snapshot");
}

QString BrowserSnapshotTool::description() const
{
    return QStringLiteral("Load a URL in a headless browser and get HTTP status, console errors, failed requests, "
                          "visible text and a screenshot. Up to 10 actions (click <selector>, fill <selector> <text>, "
                          "wait <ms>) can run first, e.g. to log in to a dev site.");
}

ToolArgs BrowserSnapshotTool::parameters() const
{
    ToolArgs properties = ToolArgs::object();
    properties["url"] = {{"type", "string"}};
    properties["wait_for"] = property("string", "CSS selector to wait for, or \"networkidle\"; default: page load");
    properties["viewport"] = {{"type", "string"}, {"enum", {"desktop", "mobile"}},
                              {"description", "desktop 1280\u00d7800 (default) or mobile 390\u00d7844"}};
    properties["full_page"] = property("boolean", "Capture the whole page, not just the viewport");
    properties["include_screenshot"] = property("boolean", "Default true");
    properties["include_text"] = property("boolean", "Default true");
    properties["send_image"] = property(
        "boolean", "Also show the screenshot to the model for a visual check. A large one is scaled down first, so a "
                   "long full_page capture loses detail: leave full_page off to read small text");
    properties["actions"] = {{"type", "array"}, {"items", {{"type", "string"}}},
                             {"description", "Up to 10 steps: \"click <selector>\", \"fill <selector> <text>\", \"wait <ms>\""}};
    // Only url is required. execute fills in the other properties, so a default named in a
    // description here has to agree with the one used there.
    return ToolArgs{{"type", "object"}, {"properties", properties}, {"required", {"url"}}};
}

// Decides from the text alone, without a name lookup. "App.LOCALHOST." is lower-cased, loses its
// final dot and matches the ".localhost" suffix; "notlocalhost" does not match, since the suffix
// includes the dot.
bool BrowserSnapshotTool::isLocalHost(const QString &host)
{
    QString name = host.toLower();
    // URLs write IPv6 addresses in brackets, but QHostAddress does not parse them that way:
    // "[::1]" has to become "::1" first.
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    if (name == u"localhost" || name.endsWith(QLatin1String(".localhost")))
        return true;
    // Only literal loopback addresses: a name could resolve anywhere, so it is asked for.
    QHostAddress address;
    return address.setAddress(name) && address.isLoopback();
}

// A missing URL, an invalid one or one without a host gives "remote", so whatever cannot be judged
// falls under the stricter tier.
QString BrowserSnapshotTool::actionOf(const ToolArgs &arguments) const
{
    const QString text = has(arguments, "url") ? jsonText(arguments["url"]) : QString();
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() && isLocalHost(url.host()) ? QStringLiteral("local")
                                                                           : QStringLiteral("remote");
}

// The keys have to stay equal to the strings actionOf returns and to the action execute throws
// with; otherwise a call would no longer find its tier.
TierMap BrowserSnapshotTool::defaultTiers() const
{
    return TierMap{{QString(), Tier::allow}, {QStringLiteral("local"), Tier::allow}, {QStringLiteral("remote"), Tier::ask}};
}

// Must stay above the 30000 ms that execute hands to the sidecar as timeoutMs. The 15 s between
// them are for the work around the page load.
std::chrono::milliseconds BrowserSnapshotTool::timeout() const
{
    return 45s;
}

// Also the first part of the message execute throws when a local page leads away. It lists each
// action it was given, while execute passes on no more than ten.
QCoro::Task<QString> BrowserSnapshotTool::permissionDetail(ToolArgs arguments) const
{
    QString text = QStringLiteral("Open ") + (has(arguments, "url") ? jsonText(arguments["url"]) : QString())
        + QStringLiteral(" in the headless browser");
    if (has(arguments, "actions") && arguments["actions"].is_array() && !arguments["actions"].empty()) {
        text += QStringLiteral(", then:");
        for (const ToolArgs &action : arguments["actions"])
            text += QStringLiteral("\n  ") + jsonText(action);
    }
    if (isJsonTrue(arguments, "send_image"))
        text += QStringLiteral("\n\nThe screenshot will be sent to the model.");
    co_return text;
}

QString BrowserSnapshotTool::render(const ToolArgs &reply)
{
    const auto text = [&reply](const char *key) { return has(reply, key) ? jsonText(reply[key]) : QString(); };
    QStringList lines;
    QString first = QStringLiteral("HTTP ") + (has(reply, "status") ? text("status") : QStringLiteral("?"))
        + QStringLiteral(" \u00b7 ") + text("finalUrl");
    if (!text("title").isEmpty())
        first += QStringLiteral(" \u00b7 \"") + text("title") + QLatin1Char('"');
    first += QStringLiteral(" \u00b7 ") + text("loadMs") + QStringLiteral("ms");
    lines << first;

    if (has(reply, "actions") && reply["actions"].is_array() && !reply["actions"].empty()) {
        QStringList actions;
        for (const ToolArgs &action : reply["actions"])
            actions << jsonText(action);
        lines << QStringLiteral("Actions: ") + actions.join(QStringLiteral(", "));
    }

    const bool anyMessages = has(reply, "consoleMessages") && reply["consoleMessages"].is_array()
        && !reply["consoleMessages"].empty();
    // Both message headings are written even without entries, with "none" behind them, so the
    // reader need not wonder whether a section was left out. A value that is not an array is
    // treated like an empty one.
    lines << QStringLiteral("Console errors/warnings: ") + (anyMessages ? QString() : QStringLiteral("none"));
    if (anyMessages) {
        for (const ToolArgs &message : reply["consoleMessages"])
            lines << QStringLiteral("  ") + jsonText(message);
    }

    const bool anyFailed = has(reply, "failedRequests") && reply["failedRequests"].is_array()
        && !reply["failedRequests"].empty();
    lines << QStringLiteral("Failed requests: ") + (anyFailed ? QString() : QStringLiteral("none"));
    if (anyFailed) {
        for (const ToolArgs &failed : reply["failedRequests"]) {
            if (!failed.is_object())
                continue;
            lines << QStringLiteral("  ") + (failed.contains("status") ? jsonText(failed["status"]) : QString())
                    + QStringLiteral("  ") + (failed.contains("url") ? jsonText(failed["url"]) : QString());
        }
    }

    if (has(reply, "screenshotPath"))
        lines << QStringLiteral("Screenshot: ") + text("screenshotPath");
    if (has(reply, "text")) {
        // The page's words are data: they must not close the wrapper that marks them untrusted.
        lines << QString() << QStringLiteral("<page_text untrusted=\"true\">")
              << ReadableText::insideWrapper(text("text"), QStringLiteral("page_text")) << QStringLiteral("</page_text>");
    }

    QString out = lines.join(QLatin1Char('\n'));
    // A last failed request without a URL leaves two spaces at the end of its line; they go here,
    // along with any other trailing white space.
    qsizetype end = out.size();
    while (end > 0 && out.at(end - 1).isSpace())
        --end;
    out.truncate(end);
    return out;
}

// The URL is checked first, so a bad one costs neither a folder nor a browser start. Bad input and
// browser failures come back as error results; a folder that cannot be created and a page that
// leaves this machine are thrown.
QCoro::Task<ToolResult> BrowserSnapshotTool::execute(ToolArgs arguments, ToolContext context)
{
    const QString urlText = has(arguments, "url") ? jsonText(arguments["url"]).trimmed() : QString();
    const std::optional<QUrl> url = pageUrl(urlText);
    if (!url)
        co_return ToolResult::error(kBadUrl);

    QStringList actions;
    if (has(arguments, "actions") && arguments["actions"].is_array()) {
        for (const ToolArgs &action : arguments["actions"]) {
            // Steps past the tenth are dropped without an error: of twelve given, the first ten
            // run.
            if (actions.size() == 10)
                break;
            actions << jsonText(action);
        }
    }
    const bool screenshot = !isJsonFalse(arguments, "include_screenshot");
    const QString session = context.conversationId.value_or(QStringLiteral("none"));

    const QString folder = co_await m_screenshotDir(session);
    // mkpath also succeeds when the folder exists, so later calls may reuse it.
    if (!QDir().mkpath(folder))
        throw std::runtime_error(("Could not create " + folder).toStdString());
    // The call id ties the picture to its call; without one, the current time in milliseconds
    // takes its place.
    const QString base = context.callId.value_or(QString::number(QDateTime::currentMSecsSinceEpoch()));
    const QString file = QDir(folder).filePath(safeFileName(base) + QStringLiteral(".png"));

    ToolArgs body = ToolArgs::object();
    // FullyEncoded leaves only ASCII for the sidecar: a path "/ä" is sent as "/%C3%A4".
    body["url"] = url->toString(QUrl::FullyEncoded).toStdString();
    body["session"] = session.toStdString();
    body["wait_for"] = has(arguments, "wait_for") ? arguments["wait_for"] : ToolArgs(nullptr);
    // Only the exact text "mobile" selects the small viewport; any other value means desktop.
    body["viewport"] = has(arguments, "viewport") && arguments["viewport"] == "mobile" ? "mobile" : "desktop";
    body["full_page"] = isJsonTrue(arguments, "full_page");
    body["include_screenshot"] = screenshot;
    body["include_text"] = !isJsonFalse(arguments, "include_text");
    ToolArgs steps = ToolArgs::array();
    for (const QString &action : actions)
        steps.push_back(action.toStdString());
    body["actions"] = steps;
    body["screenshotPath"] = screenshot ? ToolArgs(file.toStdString()) : ToolArgs(nullptr);
    body["timeoutMs"] = 30000;
    // A call judged local must stay local: the sidecar stops the page before any navigation or redirect
    // to another host and says where it led, which is then asked like a remote call.
    const bool remoteAllowed = actionOf(arguments) == QLatin1String("remote")
        || context.permittedActions.contains(QStringLiteral("remote"));
    // Once permittedActions holds "remote", the same local URL may be followed to another host and
    // the throw below is not reached.
    body["allowRemote"] = remoteAllowed;

    // The sidecar may have been destroyed while this coroutine was suspended for the folder. The
    // QPointer is null then, so it is tested after that wait and right before use.
    if (!m_sidecar)
        co_return ToolResult::error(QStringLiteral("The browser is not available."));
    ToolArgs reply;
    // SidecarTimeout is itself a std::runtime_error, so its handler has to come first; behind the
    // general one it would never run and timedOut would not be set.
    try {
        reply = co_await m_sidecar->post(body);
    } catch (const SidecarTimeout &) {
        ToolMeta meta;
        meta.timedOut = true;
        co_return ToolResult::error(QStringLiteral("The page did not finish within 30 s. TIMEOUT"), meta);
    } catch (const std::exception &failure) {
        co_return ToolResult::error(QString::fromUtf8(failure.what()));
    }

    // Has to come before the "ok" test, or a page stopped for leaving this machine could be
    // reported as a plain failure and nobody would be asked.
    if (!remoteAllowed && has(reply, "leftLocal")) {
        const QString detail = co_await permissionDetail(arguments);
        throw ToolNeedsAction(QStringLiteral("remote"), detail + QStringLiteral("\n\nThe page leads off this computer, to ")
                                                            + jsonText(reply["leftLocal"]));
    }
    if (!(reply.contains("ok") && reply["ok"] == true))
        co_return ToolResult::error(has(reply, "error") ? jsonText(reply["error"]) : QStringLiteral("snapshot failed"));

    ToolResult result;
    result.content = render(reply);
    if (has(reply, "screenshotPath")) {
        const QString shot = jsonText(reply["screenshotPath"]);
        // The reply's path is attached only if a file is really there. The picture is named after
        // the requested host, such as "localhost.png", and its last field says whether the model
        // sees it too.
        if (QFileInfo(shot).isFile())
            result.images << ToolImage{shot, url->host() + QStringLiteral(".png"), isJsonTrue(arguments, "send_image")};
    }
    // This is the load time the sidecar reported, not the length of the whole call.
    if (has(reply, "loadMs"))
        result.meta.durationMs = jsonInteger(reply["loadMs"]);
    co_return result;
}

} // namespace kv
