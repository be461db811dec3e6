// The script injected at document start into the top frame only. It holds the launch
// token in a closure: frames never see it, and native refuses every message without it,
// so a page inside an iframe (the remote shop page) cannot reach a command even though
// WebKit exposes the message handler to every frame.
#pragma once

namespace corvalt::platform::gtk {

// @TOKEN@ and @VERSION@ are replaced (both are JSON string literals) before injection.
inline constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  var channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.corvalt;
  if (!channel || window.__CORVALT__ || location.protocol !== 'corvalt:') return;
  var post = channel.postMessage.bind(channel);
  var token = @TOKEN@;
  var version = @VERSION@;
  var nextCall = 1;
  var pending = new Map();
  var nextListener = 1;
  var listeners = new Map();

  function send(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (typeof cmd !== 'string') { reject('command name must be a string'); return; }
      var id = nextCall++;
      var message = { token: token, id: id, cmd: cmd };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message.bytes = true;
      } else {
        message.args = args === undefined ? {} : args;
      }
      var text;
      try { text = JSON.stringify(message); } catch (e) { reject(String(e)); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      post(text);
    });
  }

  var native = Object.freeze({
    reply: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    event: function (name, payload) {
      var byId = listeners.get(name);
      if (!byId) return;
      Array.from(byId.values()).forEach(function (handler) {
        try { handler(payload); } catch (e) { console.error(e); }
      });
    }
  });
  Object.defineProperty(window, '__CORVALT_NATIVE__', { value: native });

  Object.defineProperty(window, '__CORVALT__', { value: Object.freeze({
    invoke: send,
    listen: function (event, handler) {
      if (typeof event !== 'string' || typeof handler !== 'function')
        return Promise.reject('listen needs an event name and a function');
      var id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return Promise.resolve(id);
    },
    unlisten: function (event, id) {
      var byId = listeners.get(event);
      if (byId) byId.delete(id);
      return Promise.resolve();
    },
    appVersion: function () { return Promise.resolve(version); }
  }) });
})();)JS";

}  // namespace corvalt::platform::gtk
