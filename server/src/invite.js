'use strict';

const { isValidRoomId, decodeSegment } = require('./http-util');

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// Reads the query item "name" as the app does: the first item so named, percent-escapes decoded, "+" kept as is.
function queryName(search) {
  for (const item of search.replace(/^\?/, '').split('&')) {
    const eq = item.indexOf('=');
    const key = eq < 0 ? item : item.slice(0, eq);
    if (key !== 'name') continue;
    if (eq < 0) return undefined;
    return decodeSegment(item.slice(eq + 1));
  }
  return undefined;
}

// The web form of an invite link lands here: a small page whose button opens the app with the same room and name.
function handleInvite(req, res, url) {
  const prefix = '/invite/';
  if (!url.pathname.startsWith(prefix)) return false;
  const send = (status, html) => {
    const body = Buffer.from(html);
    res.writeHead(status, {
      'Content-Type': 'text/html; charset=utf-8',
      'Content-Length': body.length,
      'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'",
      'X-Content-Type-Options': 'nosniff',
      'Referrer-Policy': 'no-referrer',
    });
    res.end(req.method === 'HEAD' ? undefined : body);
  };
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    send(405, page('Not allowed', '<p>Only GET is supported here.</p>'));
    return true;
  }
  const roomId = decodeSegment(url.pathname.slice(prefix.length).split('/')[0]);
  if (roomId === undefined || !isValidRoomId(roomId)) {
    send(404, page('Invite not found', '<p>This invite link is not valid.</p>'));
    return true;
  }
  const given = queryName(url.search);
  const name = given === undefined ? roomId : given;
  // Fully encoded, so that names holding "&", "=" or "+" reach the app intact.
  const appLink = `velkari://join/${roomId}?name=${encodeURIComponent(name)}`;
  const shown = escapeHtml(name || roomId);
  send(
    200,
    page(
      `Join ${shown} on Velkari`,
      `<h1>Join &ldquo;${shown}&rdquo;</h1>
<p>You have been invited to a Velkari project.</p>
<p><a class="button" href="${escapeHtml(appLink)}">Open in Velkari</a></p>
<p class="small">Room: <code>${escapeHtml(roomId)}</code></p>`,
    ),
  );
  return true;
}

function page(title, content) {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${title}</title>
<style>
body { font-family: system-ui, sans-serif; max-width: 32rem; margin: 4rem auto; padding: 0 1rem; color: #222; }
.button { display: inline-block; padding: .6rem 1.2rem; border-radius: .5rem; background: #3461d1; color: #fff; text-decoration: none; }
.small { color: #666; font-size: .9rem; }
</style>
</head>
<body>
${content}
</body>
</html>
`;
}

module.exports = { handleInvite, queryName };
