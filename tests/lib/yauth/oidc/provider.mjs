// A loopback OpenID Connect provider for the sign-in integration test.
//
// Serves, on 127.0.0.1 and a free port:
//   /auth/realms/<realm>/...          the provider itself (discovery, authorization, token, ...)
//   /interaction/<uid>                signs the user in (through a user name and password
//                                     form when YELVO_TEST_PASSWORD is set, else at once)
//                                     and grants consent without a form
//   /rest/info/linksByBrand/<brand>   the brand lookup, answering {"realmUrl": <issuer>}
//
// Prints "READY <port>" on stdout once it listens, and exits when stdin closes
// (so it never outlives the test that started it) or after a safety time-out.
//
// Environment: YELVO_TEST_CLIENT_SECRET (client secret of the "desktop" client),
// YELVO_TEST_REDIRECT (its redirect URI), YELVO_TEST_REALM (realm name),
// YELVO_TEST_ACCOUNT (account id, also the form's user name), YELVO_TEST_PASSWORD
// (the form's password), YELVO_TEST_LIFETIME_S (max run time).
//
// The "desktop" client is a native program's: a loopback redirect is accepted
// on any port, as providers for native programs do.

import http from 'node:http';
import Provider from 'oidc-provider';

const secret = process.env.YELVO_TEST_CLIENT_SECRET || 'test-secret';
const redirect = process.env.YELVO_TEST_REDIRECT || 'http://localhost:8080/callback';
const realm = process.env.YELVO_TEST_REALM || 'yelvocloud';
const account = process.env.YELVO_TEST_ACCOUNT || 'alice@example.org';
const password = process.env.YELVO_TEST_PASSWORD || '';
const lifetime = Number(process.env.YELVO_TEST_LIFETIME_S || 120);
const prefix = `/auth/realms/${realm}`;

const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();
const issuer = `http://127.0.0.1:${port}${prefix}`;

const provider = new Provider(issuer, {
  clients: [{
    client_id: 'desktop',
    application_type: 'native',
    client_secret: secret,
    redirect_uris: [redirect],
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    token_endpoint_auth_method: 'client_secret_post',
  }],
  scopes: ['openid', 'offline_access'],
  claims: { openid: ['sub'] },
  pkce: { required: () => true },
  cookies: { keys: ['integration-test-cookie-key'] },
  features: { devInteractions: { enabled: false } },
  ttl: { AccessToken: 3600, IdToken: 3600, RefreshToken: 86400, AuthorizationCode: 60 },
  issueRefreshToken: async () => true,
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  async findAccount(ctx, id) {
    return { accountId: id, async claims() { return { sub: id }; } };
  },
});
provider.proxy = false;

const escape = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function signInForm(res, uid, message) {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(`<!DOCTYPE html><html><head><meta charset="utf-8"><title>Sign in</title></head><body>
<h1>Sign in</h1>${message ? `<p class="error">${escape(message)}</p>` : ''}
<form method="post" action="/interaction/${escape(uid)}">
<label>User name <input name="username" autocomplete="username"></label>
<label>Password <input type="password" name="password" autocomplete="current-password"></label>
<button type="submit">Sign in</button></form></body></html>`);
}

async function formOf(req) {
  let body = '';
  for await (const chunk of req) {
    body += chunk;
    if (body.length > 16384) break;
  }
  return new URLSearchParams(body);
}

// Signs in (through the form when a password is set) and consents on the user's behalf.
async function interact(req, res) {
  const details = await provider.interactionDetails(req, res);
  const { prompt, params, session } = details;
  let result;
  if (prompt.name === 'login') {
    if (password) {
      if (req.method !== 'POST') {
        signInForm(res, details.uid, '');
        return;
      }
      const form = await formOf(req);
      if (form.get('username') !== account || form.get('password') !== password) {
        signInForm(res, details.uid, 'Invalid user name or password.');
        return;
      }
    }
    result = { login: { accountId: account } };
  } else if (prompt.name === 'consent') {
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
    if (prompt.details.missingOIDCScope) {
      grant.addOIDCScope(prompt.details.missingOIDCScope.join(' '));
    }
    if (prompt.details.missingOIDCClaims) {
      grant.addOIDCClaims(prompt.details.missingOIDCClaims);
    }
    result = { consent: { grantId: await grant.save() } };
  } else {
    result = { error: 'access_denied', error_description: `unexpected prompt ${prompt.name}` };
  }
  await provider.interactionFinished(req, res, result, { mergeWithLastSubmission: false });
}

const callback = provider.callback();
server.on('request', (req, res) => {
  if (req.url.startsWith('/rest/info/linksByBrand/')) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ realmUrl: issuer }));
    return;
  }
  if (req.url.startsWith('/interaction/')) {
    interact(req, res).catch((err) => {
      res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end(String(err));
    });
    return;
  }
  if (req.url === prefix || req.url.startsWith(`${prefix}/`)) {
    req.originalUrl = req.url;
    req.url = req.url.slice(prefix.length) || '/';
    callback(req, res);
    return;
  }
  res.writeHead(404);
  res.end();
});

process.stdout.write(`READY ${port}\n`);

const stop = () => { server.close(); process.exit(0); };
process.stdin.on('end', stop);
process.stdin.on('close', stop);
process.stdin.resume();
setTimeout(stop, lifetime * 1000).unref();
