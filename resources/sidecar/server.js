'use strict';
// Korvane's headless browser: loads pages in Chromium for the browser_snapshot tool and answers
// on 127.0.0.1 to requests that carry the access token. It ends with its parent: when its standard
// input closes, on POST /shutdown, or on SIGTERM.

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

const { chromium } = require('playwright-core');

const MAX_BODY = 1024 * 1024;
const MAX_TEXT = 100000;
const MAX_ACTIONS = 10;
const MAX_WAIT_MS = 10000;
const VIEWPORTS = {
  desktop: { width: 1280, height: 800 },
  mobile: { width: 390, height: 844 },
};

const token = process.env.KORVANE_SIDECAR_TOKEN || '';
const chromiumPath = process.env.KORVANE_SIDECAR_CHROMIUM || '';
const shotsRoot = process.env.KORVANE_SIDECAR_SHOTS ? path.resolve(process.env.KORVANE_SIDECAR_SHOTS) : '';

function argument(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const digest = (text) => crypto.createHash('sha256').update(String(text)).digest();
const tokenDigest = digest(token);

// Compared as digests, so neither the length nor the content leaks through timing.
function authorised(req) {
  const given = req.headers['x-token'];
  if (!token || typeof given !== 'string') return false;
  return crypto.timingSafeEqual(digest(given), tokenDigest);
}

class BadRequest extends Error {}

let browser = null;
let launching = null;
const contexts = new Map();

function launch() {
  if (browser) return Promise.resolve(browser);
  if (!launching) {
    launching = chromium
      .launch({
        executablePath: chromiumPath || undefined,
        args: [
          '--disable-gpu',
          '--disable-quic',
          '--no-first-run',
          '--disable-background-networking',
          '--disable-component-update',
          '--disable-sync',
          // Nothing of the browser's own talks to the outside: no field trials, autofill, safe
          // browsing lists, translation, network time, pings or reliability reports. Chromium keeps only
          // the last --disable-features, so this one also carries playwright-core's own list (1.66).
          '--disable-features=' + [
            'AutofillServerCommunication', 'OptimizationHints', 'Translate', 'MediaRouter',
            'DialMediaRouteProvider', 'CertificateTransparencyComponentUpdater', 'InterestFeedContentSuggestions',
            'NetworkTimeServiceQuerying', 'AimEnabled', 'PreconnectToSearch', 'LensOverlay',
            'AvoidUnnecessaryBeforeUnloadCheckSync', 'DestroyProfileOnBrowserClose', 'HttpsUpgrades',
            'HttpsFirstBalancedModeAutoEnable', 'PaintHolding', 'SuppressFullscreenFromUnfocusedView',
            'ThirdPartyStoragePartitioning', 'AvoidCorsURLLoaderRestartOnRedirect',
          ].join(','),
          // --disable-component-update leaves some components asking for updates: send them nowhere.
          '--component-updater=url-source=http://127.0.0.1:9/',
          '--disable-field-trial-config',
          '--disable-client-side-phishing-detection',
          '--disable-domain-reliability',
          '--disable-default-apps',
          '--no-pings',
          '--no-default-browser-check',
          '--metrics-recording-only',
        ],
      })
      .then((b) => {
        browser = b;
        b.on('disconnected', () => {
          browser = null;
          launching = null;
          contexts.clear();
        });
        return b;
      })
      .catch((error) => {
        launching = null;
        throw error;
      });
  }
  return launching;
}

// One browser context per conversation, so cookies of a logged-in dev site carry over between calls.
async function contextFor(session) {
  const b = await launch();
  if (!contexts.has(session)) contexts.set(session, b.newContext({ viewport: VIEWPORTS.desktop }));
  try {
    return await contexts.get(session);
  } catch (error) {
    contexts.delete(session);
    throw error;
  }
}

// Inside the log folder by name and, through any symbolic links, by where its folder really is.
function insideShots(file) {
  if (!file.startsWith(shotsRoot + path.sep)) return false;
  try {
    const realRoot = fs.realpathSync(shotsRoot);
    return fs.realpathSync(path.dirname(file)).startsWith(realRoot + path.sep) || path.dirname(file) === shotsRoot;
  } catch {
    return false;
  }
}

function checkRequest(body) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) throw new BadRequest('request must be a JSON object');
  let url;
  try {
    url = new URL(String(body.url));
  } catch {
    throw new BadRequest('url must be an http or https URL');
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new BadRequest('url must be an http or https URL');
  const actions = Array.isArray(body.actions) ? body.actions.slice(0, MAX_ACTIONS).map(String) : [];
  let screenshotPath = null;
  if (body.screenshotPath !== null && body.screenshotPath !== undefined) {
    if (typeof body.screenshotPath !== 'string' || !shotsRoot) throw new BadRequest('screenshotPath is not allowed');
    screenshotPath = path.resolve(body.screenshotPath);
    if (!insideShots(screenshotPath) || !screenshotPath.endsWith('.png'))
      throw new BadRequest('screenshotPath must be a .png file inside the log folder');
  }
  const timeout = Number.isFinite(body.timeoutMs) && body.timeoutMs > 0 ? Math.min(body.timeoutMs, 120000) : 30000;
  return {
    url: url.href,
    session: typeof body.session === 'string' && body.session ? body.session : 'none',
    waitFor: typeof body.wait_for === 'string' && body.wait_for ? body.wait_for : null,
    viewport: body.viewport === 'mobile' ? 'mobile' : 'desktop',
    fullPage: body.full_page === true,
    includeText: body.include_text !== false,
    actions,
    screenshotPath,
    timeout,
    allowRemote: body.allowRemote === true,
  };
}

// The tool's rule for pages on this computer: localhost and *.localhost by name, else loopback literals.
function isLocalUrl(text) {
  let host;
  try {
    host = new URL(text).hostname.toLowerCase();
  } catch {
    return false;
  }
  if (host.startsWith('[') && host.endsWith(']')) host = host.slice(1, -1);
  if (host.endsWith('.')) host = host.slice(0, -1);
  if (host === 'localhost' || host.endsWith('.localhost')) return true;
  if (/^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host)) return true;
  return host === '::1' || /^::ffff:127\./.test(host) || /^::ffff:7f[0-9a-f]{2}:/.test(host);
}

// Keeps a page that may not leave this computer on it: every top-level navigation, and each redirect
// hop of one, is checked before anything is sent to its host. The browser follows a redirect without
// asking the route again, so the hops are followed here, one fetch each; a chain that stays local is
// handed to the browser as one redirect to where it ends.
// Returns a function that tells where the page tried to go, if anywhere.
const MAX_HOPS = 20;
async function stayLocal(page) {
  let leftFor = null;
  await page.route('**/*', async (route) => {
    const req = route.request();
    if (!req.isNavigationRequest() || req.frame() !== page.mainFrame()) return route.fallback();
    let url = req.url();
    for (let hop = 0; ; ++hop) {
      if (!isLocalUrl(url)) {
        leftFor = leftFor || url;
        return route.abort('blockedbyclient');
      }
      let response;
      try {
        response = hop === 0 ? await route.fetch({ maxRedirects: 0 })
                             : await route.fetch({ url, method: 'GET', postData: undefined, maxRedirects: 0 });
      } catch {
        return route.abort('failed');
      }
      const location = response.headers()['location'];
      if (response.status() >= 300 && response.status() < 400 && location && hop < MAX_HOPS) {
        url = new URL(location, url).href;
        continue;
      }
      if (hop === 0) return route.fulfill({ response });
      return route.fulfill({ status: 302, headers: { location: url }, body: '' });
    }
  });
  return () => leftFor;
}

async function runAction(page, action, timeout) {
  const text = action.trim();
  const space = text.indexOf(' ');
  const verb = space < 0 ? text : text.slice(0, space);
  const rest = space < 0 ? '' : text.slice(space + 1).trim();
  if (verb === 'click' && rest) {
    await page.click(rest, { timeout });
  } else if (verb === 'fill' && rest) {
    const blank = rest.indexOf(' ');
    const selector = blank < 0 ? rest : rest.slice(0, blank);
    await page.fill(selector, blank < 0 ? '' : rest.slice(blank + 1), { timeout });
  } else if (verb === 'wait' && /^\d+$/.test(rest)) {
    await page.waitForTimeout(Math.min(Number(rest), MAX_WAIT_MS));
  } else {
    throw new Error(`unknown action: ${text}`);
  }
}

async function snapshot(body) {
  const request = checkRequest(body);
  const context = await contextFor(request.session);
  const page = await context.newPage();
  const consoleMessages = [];
  const failedRequests = [];
  page.on('console', (message) => {
    const type = message.type();
    if (type === 'error' || type === 'warning') consoleMessages.push(`${type}: ${message.text()}`);
  });
  page.on('pageerror', (error) => consoleMessages.push(`error: ${error.message}`));
  page.on('requestfailed', (req) => {
    const failure = req.failure();
    failedRequests.push({ status: failure ? failure.errorText : 'failed', url: req.url() });
  });
  page.on('response', (response) => {
    if (response.status() >= 400) failedRequests.push({ status: response.status(), url: response.url() });
  });
  const leftFor = request.allowRemote ? () => null : await stayLocal(page);
  try {
    await page.setViewportSize(VIEWPORTS[request.viewport]);
    const started = Date.now();
    const response = await page.goto(request.url, {
      waitUntil: request.waitFor === 'networkidle' ? 'networkidle' : 'load',
      timeout: request.timeout,
    });
    if (request.waitFor && request.waitFor !== 'networkidle')
      await page.waitForSelector(request.waitFor, { timeout: request.timeout });
    const loadMs = Date.now() - started;
    const done = [];
    for (const action of request.actions) {
      await runAction(page, action, request.timeout);
      done.push(action);
    }
    if (done.length > 0) await page.waitForLoadState('load', { timeout: request.timeout }).catch(() => {});
    if (leftFor()) return { ok: false, leftLocal: leftFor(), error: `the page leads off this computer, to ${leftFor()}` };
    const reply = {
      ok: true,
      status: response ? response.status() : '?',
      finalUrl: page.url(),
      title: await page.title(),
      loadMs,
      actions: done,
      consoleMessages,
      failedRequests,
    };
    if (request.screenshotPath) {
      await page.screenshot({ path: request.screenshotPath, fullPage: request.fullPage });
      reply.screenshotPath = request.screenshotPath;
    }
    if (request.includeText) {
      const text = await page.evaluate(() => (document.body ? document.body.innerText : ''));
      reply.text = text.length > MAX_TEXT ? text.slice(0, MAX_TEXT) : text;
    }
    return reply;
  } catch (error) {
    if (error instanceof BadRequest) throw error;
    if (leftFor()) return { ok: false, leftLocal: leftFor(), error: `the page leads off this computer, to ${leftFor()}` };
    return { ok: false, error: String((error && error.message) || error).split('\n')[0] };
  } finally {
    await page.close().catch(() => {});
  }
}

let ending = false;
async function end(code) {
  if (ending) return;
  ending = true;
  const b = browser;
  browser = null;
  if (b) await b.close().catch(() => {});
  process.exit(code);
}

function send(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        reject(Object.assign(new Error('request too large'), { status: 413 }));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

const server = http.createServer(async (req, res) => {
  try {
    if (!authorised(req)) return send(res, 401, { error: 'bad token' });
    const route = `${req.method} ${new URL(req.url, 'http://127.0.0.1').pathname}`;
    if (route === 'GET /health') return send(res, 200, { ok: true });
    if (route === 'POST /shutdown') {
      send(res, 200, { ok: true });
      res.on('finish', () => end(0));
      return;
    }
    if (route !== 'POST /snapshot') return send(res, 404, { error: 'not found' });
    const text = await readBody(req);
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      return send(res, 400, { error: 'request is not JSON' });
    }
    return send(res, 200, await snapshot(body));
  } catch (error) {
    if (res.headersSent) return;
    if (error instanceof BadRequest) return send(res, 400, { error: error.message });
    return send(res, error.status || 500, { error: String((error && error.message) || error) });
  }
});

server.listen(Number(argument('--port', '0')) || 0, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});

// The parent holds our standard input: when it goes away, so do we.
process.stdin.on('end', () => end(0));
process.stdin.on('error', () => end(0));
process.stdin.resume();
process.on('SIGTERM', () => end(0));
process.on('SIGINT', () => end(0));
