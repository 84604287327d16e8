// The HTTP API as a browser page of another origin uses it, in the system's headless Chromium:
// an EventSource on /web-sse receives the new_alarm_record event of a record POSTed meanwhile, and
// a fetch PUT of /alarms with a JSON body passes its preflight.
//
//   node cross_origin_check.js <tarnwick binary>
// Back-ends from TWC_TEST_REDIS_URI, TWC_TEST_MQTT_URI and TWC_TEST_CLICKHOUSE_URI (scripts/test).
// Exit 0 on success, 1 on a failure, 77 when something needed is missing outside CI.
'use strict';

const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const CHROMIUM = '/usr/bin/chromium';
const inCi = process.env.CI === 'true';

function missing(what) {
  console.error(`missing: ${what}`);
  process.exit(inCi ? 1 : 77);
}

const binary = process.argv[2];
const redis = process.env.TWC_TEST_REDIS_URI;
const mqtt = process.env.TWC_TEST_MQTT_URI;
const clickhouse = process.env.TWC_TEST_CLICKHOUSE_URI;
if (!binary || !fs.existsSync(binary)) missing(`the service binary (${binary})`);
if (!redis || !mqtt || !clickhouse) missing('back-ends: run through scripts/test');
if (!fs.existsSync(CHROMIUM)) missing(`${CHROMIUM} (scripts/install-deps installs it)`);
let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  missing('playwright-core (scripts/install-deps runs npm ci in tests/browser)');
}

// A port below the kernel's ephemeral range, where no outgoing connection takes it before the
// service binds it (scripts/backends picks the servers' ports the same way).
function freePort() {
  const backends = path.join(__dirname, '..', '..', 'scripts', 'backends');
  return Number(execFileSync(backends, ['port'], { encoding: 'utf8' }).trim());
}

function withDatabase(uri, database) {
  const at = uri.indexOf('/', uri.indexOf('://') + 3);
  return (at < 0 ? uri : uri.slice(0, at)) + '/' + database;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, check, limitMs) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

async function main() {
  const prefix = `twc_browser_${crypto.randomBytes(8).toString('hex')}`;
  const apiPort = freePort();
  const api = `http://127.0.0.1:${apiPort}`;
  let output = '';
  const service = spawn(binary, [], {
    env: {
      ...process.env,
      TWC_CLICKHOUSE_URI: withDatabase(clickhouse, prefix),
      TWC_REDIS_URI: redis,
      TWC_REDIS_DB: prefix,
      TWC_MQTT_URI: `${mqtt}?client_id=${prefix}&topic=${prefix}%2Fin`,
      TWC_ALARM_TOPIC: `${prefix}/alarm`,
      TWC_TARNVALE_UP_TOPIC: `${prefix}/up`,
      TWC_TARNVALE_DOWN_TOPIC: `${prefix}/down`,
      TWC_HTTP_PORT: String(apiPort),
      TWC_LOG: 'info',
      NO_COLOR: '1',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  service.stdout.on('data', (d) => (output += d));
  service.stderr.on('data', (d) => (output += d));

  // The page's own origin: another port, another host name.
  const page = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>operator console</title>');
  });
  // Port 0: the page's port is held from the moment the kernel gives it.
  await new Promise((r) => page.listen(0, '127.0.0.1', r));
  const pagePort = page.address().port;

  let browser;
  try {
    await waitFor('the service to listen', () => output.includes('HTTP Server listening on'), 60000);

    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    });
    const tab = await browser.newPage();
    await tab.goto(`http://localhost:${pagePort}/`);

    // The live stream, opened by the page.
    await tab.evaluate((url) => {
      window.received = [];
      window.streamOpen = false;
      const source = new EventSource(url);
      source.onopen = () => (window.streamOpen = true);
      source.onmessage = (e) => window.received.push(e.data);
    }, `${api}/web-sse`);
    await waitFor('the EventSource to open', () => tab.evaluate(() => window.streamOpen), 10000);

    // A record POSTed (by another client) reaches the page as a live event.
    const body = JSON.stringify({
      alarm_id: 'browser-check', level: 2, position: [120.5, 30.25, 1.5], area: 1, fence: 3,
      users: ['u1'], macs: [20231], data: 0,
    });
    const posted = await fetch(`${api}/records`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body,
    });
    if (posted.status !== 201) throw new Error(`POST /records answered ${posted.status}: ${await posted.text()}`);
    const record = await posted.json();
    await waitFor('the new_alarm_record event', () => tab.evaluate(
      (id) => window.received.some((m) => m.includes('"type":"new_alarm_record"') && m.includes(`"id":"${id}"`)),
      record.id), 10000);

    // A cross-origin PUT with a JSON body: the browser sends the preflight first.
    const put = await tab.evaluate(async (url) => {
      const rules = [{ id: 'browser-sos', level: 1, time_window_ms: 1000, data: { Individual: { Sos: {} } } }];
      try {
        const r = await fetch(url, {
          method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(rules),
        });
        return { status: r.status };
      } catch (e) {
        return { error: String(e) };
      }
    }, `${api}/alarms`);
    if (put.status !== 204) throw new Error(`cross-origin PUT /alarms: ${JSON.stringify(put)}`);
    const stored = await (await fetch(`${api}/alarms`)).json();
    if (stored.length !== 1 || stored[0].id !== 'browser-sos') throw new Error(`GET /alarms: ${JSON.stringify(stored)}`);
    console.log('cross-origin live stream and PUT /alarms: ok');
  } catch (e) {
    console.error(e.stack || String(e));
    console.error('--- service output ---\n' + output.slice(0, 20000));
    process.exitCode = 1;
  } finally {
    if (browser) await browser.close();
    page.close();
    service.kill('SIGTERM');
    await Promise.race([new Promise((r) => service.once('exit', r)), sleep(10000)]);
    if (service.exitCode === null && service.signalCode === null) service.kill('SIGKILL');
  }
}

main();
