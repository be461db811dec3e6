// The two scripts of the page bridge, both injected at document start into the top frame
// only, before any page script runs.
//
// The page script lives in the page's own script world and defines `window.__CORVALT__`.
// It holds no secret: it writes each call as text (id, name, arguments) and hands it on as
// a DOM event to the token keeper.
//
// The token keeper lives in a script world of its own, which no page script (of any frame
// or origin) can run in or reach: only there is the message channel to the host registered,
// and only there is the launch token. It puts the token in front of each call and posts it.
// Answers and events come back from the host into the page script's world.
#pragma once

namespace corvalt::platform::gtk {

// The script world of the token keeper and the message channel.
inline constexpr const char* kBridgeWorld = "corvalt-bridge";
// The DOM event that carries a call from the page script to the token keeper.
inline constexpr const char* kCallEvent = "corvalt-bridge-call";

// @VERSION@ and @CALL_EVENT@ are replaced (JSON string literals) before injection.
inline constexpr const char* kPageBridgeScript = R"JS((function () {
  'use strict';
  if (location.protocol !== 'corvalt:' || window.__CORVALT__) return;
  // Taken now, so a page script that replaces them later changes nothing here.
  var stringify = JSON.stringify;
  var create = Object.create;
  var keys = Object.keys;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var isView = ArrayBuffer.isView;
  var ArrayBufferType = ArrayBuffer;
  var PromiseType = Promise;
  var CallEvent = CustomEvent;
  var StringType = String;
  var resolved = Promise.resolve.bind(Promise);
  var rejected = Promise.reject.bind(Promise);
  var dispatch = Function.prototype.call.bind(EventTarget.prototype.dispatchEvent);
  var reportError = console.error.bind(console);
  var doc = document;
  var callEvent = @CALL_EVENT@;
  var version = @VERSION@;
  var nextCall = 1;
  var nextListener = 1;
  // Null-prototype tables: no setter a page puts on Object.prototype sees an entry.
  var pending = create(null);
  var listeners = create(null);

  function invoke(cmd, args) {
    return new PromiseType(function (resolve, reject) {
      if (typeof cmd !== 'string') { reject('command name must be a string'); return; }
      var tail;
      if (args instanceof ArrayBufferType || isView(args)) {
        tail = ',"bytes":true}';
      } else {
        var text;
        try { text = stringify(args === undefined ? {} : args); } catch (e) {
          reject(StringType(e));
          return;
        }
        tail = ',"args":' + (text === undefined ? '{}' : text) + '}';
      }
      var id = nextCall++;
      var entry = create(null);
      entry.resolve = resolve;
      entry.reject = reject;
      pending[id] = entry;
      var init = create(null);
      init.detail = '"id":' + id + ',"cmd":' + stringify(cmd) + tail;
      dispatch(doc, new CallEvent(callEvent, init));
    });
  }

  defineProperty(window, '__CORVALT_NATIVE__', { value: freeze({
    reply: function (id, ok, value) {
      var entry = pending[id];
      if (!entry) return;
      delete pending[id];
      if (ok) entry.resolve(value); else entry.reject(value);
    },
    event: function (name, payload) {
      var byId = listeners[name];
      if (!byId) return;
      var ids = keys(byId);
      for (var i = 0; i < ids.length; i++) {
        var handler = byId[ids[i]];
        if (!handler) continue;  // ended by an earlier handler of this event
        try { handler(payload); } catch (e) { reportError(e); }
      }
    }
  }) });

  defineProperty(window, '__CORVALT__', { value: freeze({
    invoke: invoke,
    listen: function (event, handler) {
      if (typeof event !== 'string' || typeof handler !== 'function')
        return rejected('listen needs an event name and a function');
      var id = nextListener++;
      var byId = listeners[event];
      if (!byId) { byId = create(null); listeners[event] = byId; }
      byId[id] = handler;
      return resolved(id);
    },
    unlisten: function (event, id) {
      var byId = listeners[event];
      if (byId) delete byId[id];
      return resolved(undefined);
    },
    appVersion: function () { return resolved(version); }
  }) });
})();)JS";

// @TOKEN@ and @CALL_EVENT@ are replaced (JSON string literals) before injection.
inline constexpr const char* kTokenKeeperScript = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.corvalt;
  if (!channel || location.protocol !== 'corvalt:') return;
  var post = channel.postMessage.bind(channel);
  var head = '{"token":"' + @TOKEN@ + '",';
  document.addEventListener(@CALL_EVENT@, function (event) {
    var call = event.detail;
    if (typeof call === 'string') post(head + call);
  });
})();)JS";

}  // namespace corvalt::platform::gtk
