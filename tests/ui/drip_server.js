// A clip server on a thread of its own that sends a clip's first quarter at
// once and the rest in small pieces every tenth of a second: a transfer far
// slower than the clip plays, yet never still. Its own event loop keeps the
// pace whatever the test runner's loop is doing (a loaded runner can stand
// still for seconds, and a still server is a stalled stream to the page).
'use strict';
const http = require('http');
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');

if (!isMainThread) {
  const data = Buffer.from(workerData.data);
  const requests = [];
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://127.0.0.1');
    if (!u.pathname.endsWith('/clip')) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('introuvable');
      return;
    }
    requests.push(u.search);
    res.writeHead(200, { 'content-type': 'video/mp4', 'accept-ranges': 'bytes', 'content-length': data.length, 'cache-control': 'no-store' });
    let at = Math.floor(data.length / 4);
    res.write(data.subarray(0, at));
    const piece = Math.max(64, Math.floor(data.length / 600));
    const drip = setInterval(() => {
      if (at >= data.length) {
        clearInterval(drip);
        res.end();
        return;
      }
      res.write(data.subarray(at, at + piece));
      at += piece;
    }, 100);
    res.on('close', () => clearInterval(drip));
  });
  parentPort.on('message', (m) => {
    if (m === 'requests') parentPort.postMessage({ requests });
    else if (m === 'close') {
      server.closeAllConnections();
      server.close(() => parentPort.close());
    }
  });
  server.listen(0, '127.0.0.1', () => parentPort.postMessage({ port: server.address().port }));
} else {
  // Serves `data` (a Buffer) as "clip"; gives back its base address, the
  // query of every clip request so far (asked of the server's own thread)
  // and close().
  module.exports = function startDripServer(data) {
    const worker = new Worker(__filename, { workerData: { data } });
    const next = () => new Promise((resolve, reject) => {
      const done = (m) => {
        worker.off('error', reject);
        resolve(m);
      };
      worker.once('message', done);
      worker.once('error', reject);
    });
    return next().then(({ port }) => ({
      url: `http://127.0.0.1:${port}/`,
      requests: () => {
        const answer = next();
        worker.postMessage('requests');
        return answer.then((m) => m.requests);
      },
      close: () => new Promise((resolve) => {
        worker.once('exit', resolve);
        worker.postMessage('close');
      }),
    }));
  };
}
