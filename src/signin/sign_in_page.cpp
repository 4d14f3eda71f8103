/*
 * Builds the browser sign-in page by filling four placeholders in a fixed HTML template. The
 * script host is HTML-escaped for the src and href attributes, while the nonce, the optional
 * emulator URL and the backend settings become JavaScript literals through script_json_text. The
 * finished page initialises the identity library with those settings and shows the provider
 * buttons. After a successful sign-in it posts user_id, email, id_token and refresh_token as JSON
 * to /callback, with the nonce in a request header, and reports the reply's status to the user.
 * default_json_text renders JSON with spaced separators through write_default and scalar_text, and
 * none of the helpers keeps state between calls.
 */
#include "signin/sign_in_page.h"

#include <array>

namespace drovik {

// The vendor's script paths and versions are fixed; only the host they come from is a
// setting. The page's callbacks and the interface configuration are top-level names, so a
// browser driven over WebDriver can reach them.
const std::string_view HTML_TEMPLATE = R"html(<!DOCTYPE html>
<html>
<head>
  <meta charset="utf-8">
  <title>Firebase Login</title>
  <script src="{scripts_base_placeholder}/firebasejs/9.6.10/firebase-app-compat.js"></script>
  <script src="{scripts_base_placeholder}/firebasejs/9.6.10/firebase-auth-compat.js"></script>
  <script src="{scripts_base_placeholder}/firebasejs/ui/6.0.1/firebase-ui-auth.js"></script>
  <link type="text/css" rel="stylesheet" href="{scripts_base_placeholder}/firebasejs/ui/6.0.1/firebase-ui-auth.css" />
  <style>
    body {
      font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
      display: flex;
      flex-direction: column;
      align-items: center;
      justify-content: center;
      min-height: 90vh;
      background-color: #f7f7f7;
    }
    #firebaseui-auth-container {
      background: white;
      padding: 25px 40px;
      border-radius: 8px;
      box-shadow: 0 4px 12px rgba(0, 0, 0, 0.1);
      min-width: 320px;
    }
    #message {
      margin-top: 20px;
      text-align: center;
      font-weight: 500;
      color: #333;
    }
    #error-message {
      display: none;
      margin-top: 20px;
      text-align: center;
      font-weight: bold;
      color: #d9534f;
      border: 1px solid #d9534f;
      background-color: #f2dede;
      padding: 10px;
      border-radius: 4px;
      max-width: 400px;
      word-wrap: break-word;
    }
    .loader {
      border: 4px solid #f3f3f3;
      border-top: 4px solid #3498db;
      border-radius: 50%;
      width: 30px;
      height: 30px;
      animation: spin 1s linear infinite;
      margin: 20px auto;
    }
    @keyframes spin {
      0% { transform: rotate(0deg); }
      100% { transform: rotate(360deg); }
    }
    .firebaseui-idp-button {
      background-color: #3c4043 !important;
      color: white !important;
      margin-bottom: 8px;
    }
    .firebaseui-idp-list > .firebaseui-list-item {
      margin-bottom: 0;
    }
    .firebaseui-idp-list > .firebaseui-list-item:last-child > .firebaseui-idp-button {
      margin-bottom: 0;
    }
    .firebaseui-idp-button:hover {
      background-color: #0000cc !important;
    }
    .firebaseui-idp-text {
      color: white !important;
    }
  </style>
</head>
<body>
  <h1>Please Sign In</h1>
  <div id="loader" class="loader"></div>
  <div id="firebaseui-auth-container"></div>
  <div id="message"></div>
  <div id="error-message"></div>

  <script>
    const firebaseConfig = {cloud_profile_placeholder};
    const signInNonce = {signin_nonce_placeholder};
    const authEmulatorUrl = {auth_emulator_placeholder};

    const loaderElement = document.getElementById('loader');
    const containerElement = document.getElementById('firebaseui-auth-container');
    const messageElement = document.getElementById('message');
    const errorElement = document.getElementById('error-message');

    function show(element, shown) {
      element.style.display = shown ? 'block' : 'none';
    }

    function displayError(msg) {
      console.error('Sign-in page error:', msg);
      errorElement.textContent = msg;
      show(errorElement, true);
      show(loaderElement, false);
      show(containerElement, false);
    }

    function uiShown() {
      show(loaderElement, false);
      show(containerElement, true);
      console.log('Sign-in interface shown.');
    }

    function signInSuccessWithAuthResult(authResult, redirectUrl) {
      console.log('Sign-in succeeded; sending the sign-in record to the application.');
      messageElement.textContent = 'Login successful! Processing...';
      show(containerElement, false);
      show(loaderElement, true);
      const user = authResult.user;
      user.getIdToken(true).then(function (idToken) {
        const record = {
          user_id: user.uid,
          email: user.email ? user.email : null,
          id_token: idToken,
          refresh_token: user.refreshToken ? user.refreshToken : null
        };
        const headers = { 'Content-Type': 'application/json' };
        headers['X-Drovik-Sign-In-Nonce'] = signInNonce;
        return fetch('/callback', { method: 'POST', headers: headers, body: JSON.stringify(record) })
          .then(function (response) {
            show(loaderElement, false);
            if (response.status >= 200 && response.status <= 299) {
              console.log('The application received the sign-in record.');
              messageElement.textContent = 'Login successful! You can close this window.';
              setTimeout(function () { window.close(); }, 1000);
              return;
            }
            return response.text().then(function (text) {
              displayError(`Login OK, but failed to send data to application (Status: ${response.status} ${response.statusText}). Response: ${text}. Please check the console app.`);
            });
          }, function (error) {
            show(loaderElement, false);
            displayError(`Login OK, but network error sending data to application: ${error}. Please check the console app.`);
          });
      }, function (error) {
        show(loaderElement, false);
        displayError(`Error getting ID token: ${error}`);
      });
      return false;
    }

    function signInFailure(error) {
      const code = error ? error.code : undefined;
      const tokenResponse = error && error.customData ? error.customData._tokenResponse : undefined;
      if (code === 'firebaseui/anonymous-upgrade-merge-conflict') {
        displayError('Merge conflict. Please try signing in again.');
      } else if (code === 'firebaseui/auth-domain-config-required') {
        displayError('Configuration error: authDomain is required.');
      } else if (code === 'firebaseui/operation-not-allowed' || code === 'auth/operation-not-allowed') {
        displayError('Sign-in method not enabled in Firebase console.');
      } else if (code === 'auth/popup-closed-by-user') {
        messageElement.textContent = 'Sign-in cancelled.';
      } else if (code === 'auth/cancelled-popup-request') {
        // A newer popup request replaced this one: nothing to tell.
      } else if (code === 'auth/unauthorized-domain') {
        displayError("Domain not authorized. Ensure 'localhost' is in Firebase Auth authorized domains.");
      } else if (code === 'auth/redirect-uri-mismatch' || (tokenResponse && tokenResponse.error === 'redirect_uri_mismatch')) {
        displayError('Redirect URI Mismatch. Check OAuth provider console settings for your Firebase auth domain (`' + firebaseConfig.authDomain + '`).');
      } else if (code === 'auth/email-already-in-use') {
        displayError('This email address is already in use by another account.');
      } else if (code === 'auth/weak-password') {
        displayError('The password is too weak.');
      } else {
        displayError(`Sign-in error: ${error ? error.message : undefined} (Code: ${code})`);
      }
      return Promise.resolve();
    }

    let uiConfig = null;

    try {
      if (!firebaseConfig || !firebaseConfig.apiKey || firebaseConfig.apiKey.includes('YOUR_API_KEY') ||
          firebaseConfig.apiKey.includes('TEST_KEY_REPLACE_ME')) {
        throw new Error('Firebase configuration is missing or incomplete. Check application setup.');
      }
      firebase.initializeApp(firebaseConfig);
      console.log('Firebase initialised.');
      if (authEmulatorUrl) {
        // Before the interface exists: it copies the emulator setting when it is created.
        firebase.auth().useEmulator(authEmulatorUrl);
      }
      uiConfig = {
        signInSuccessUrl: null,
        callbacks: {
          signInSuccessWithAuthResult: signInSuccessWithAuthResult,
          uiShown: uiShown,
          signInFailure: signInFailure
        },
        signInFlow: 'popup',
        signInOptions: [
          firebase.auth.GithubAuthProvider.PROVIDER_ID,
          firebase.auth.GoogleAuthProvider.PROVIDER_ID,
          'microsoft.com'
        ],
        credentialHelper: firebaseui.auth.CredentialHelper.GOOGLE_YOLO
      };
      const ui = new firebaseui.auth.AuthUI(firebase.auth());
      ui.start('#firebaseui-auth-container', uiConfig);
      console.log('Sign-in interface started.');
    } catch (error) {
      displayError(error && error.message ? error.message : 'An unexpected error occurred during setup.');
    }
  </script>
</body>
</html>
)html";

namespace {

// Each search resumes just past the text it inserted, so a replacement is never rescanned for
// `from` by the same call: replacing "{x}" with "{x}{x}" finishes instead of looping. Text
// inserted by an earlier call is still scanned by later calls.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string scalar_text(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

// Appends the value recursively, writing ", " between elements and ": " after each key, so
// {"a":[1,"x"]} comes out as {"a": [1, "x"]}. Members appear in the Json's own iteration order,
// and an empty object or array gives {} or [].
void write_default(const Json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [name, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      // The key is wrapped in a Json so it is quoted and escaped exactly like a string value.
      out += scalar_text(Json(name));
      out += ": ";
      write_default(member, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      write_default(value[i], out);
    }
    out += ']';
  } else {
    out += scalar_text(value);
  }
}

}  // namespace

// Starts from an empty string, so the result is only the rendering of `value`; a string value
// keeps its quotes, so "x" yields "x" with the quote marks.
std::string default_json_text(const Json& value) {
  std::string out;
  write_default(value, out);
  return out;
}

std::string script_json_text(const Json& value) {
  // Outside strings JSON has none of these characters, so replacing them everywhere only
  // touches string contents, where the \u form means the same character.
  std::string text = default_json_text(value);
  std::string out;
  // The reserve is only a lower bound, because each escaped character grows from 1 byte to 6.
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

// Used for text placed inside the template's double-quoted src and href attributes. It escapes
// both quote kinds along with &, < and >, so a&b" becomes a&amp;b&quot;.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // This is one pass over the input, so entities it has just written are not escaped again, while
  // an input "&lt;" becomes "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The template is copied first, so it is unchanged across calls and every call starts from all
// four placeholders.
std::string build_sign_in_page(const SignInPageValues& values) {
  // The substituted values never hold a placeholder's text once escaped: braces survive
  // escaping, so substitute the untrusted settings last.
  std::string page(HTML_TEMPLATE);
  // The host fills all four script and stylesheet URLs, and it goes in as attribute text rather
  // than as JSON.
  replace_all(page, "{scripts_base_placeholder}", html_escape(values.scripts_base_url));
  // The nonce becomes a quoted JS string literal. The page sends it back in the
  // X-Drovik-Sign-In-Nonce header of its POST to /callback.
  replace_all(page, "{signin_nonce_placeholder}", script_json_text(Json(values.nonce)));
  // An empty URL becomes the literal null, which the page's `if (authEmulatorUrl)` treats as
  // false. useEmulator is then skipped and the hosted service is used.
  replace_all(
      page, "{auth_emulator_placeholder}",
      values.auth_emulator_url.empty() ? std::string("null") : script_json_text(Json(values.auth_emulator_url)));
  // The settings become the object literal assigned to firebaseConfig. The page shows an error
  // instead of starting when apiKey is missing or holds one of its two template texts.
  replace_all(page, "{cloud_profile_placeholder}", script_json_text(values.cloud_profile));
  return page;
}

}  // namespace drovik
