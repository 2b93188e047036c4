// An HTTPS server on Node's own OpenSSL, for the interoperability tests of
// the client. Usage: node hybrid_server.mjs CERT.pem KEY.pem GROUPS
// GROUPS is OpenSSL's colon-separated group list. It prints its port on a
// line of its own once it listens, and ends when its standard input closes.
import { createServer } from 'node:https';
import { readFileSync } from 'node:fs';

const [certPath, keyPath, groups] = process.argv.slice(2);

const server = createServer(
  {
    cert: readFileSync(certPath),
    key: readFileSync(keyPath),
    ecdhCurve: groups,
    minVersion: 'TLSv1.3',
  },
  (request, response) => {
    response.writeHead(200, { 'content-type': 'text/plain' });
    response.end(`served by Node ${process.versions.node} on OpenSSL ${process.versions.openssl}`);
  },
);

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});

process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
