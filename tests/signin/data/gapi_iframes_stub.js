// A stand-in for the part of gapi.iframes that the identity SDK and the identity emulator's
// helper page use, served on loopback in place of apis.google.com/js/api.js. Frames talk by
// postMessage: a parent opens a helper frame and pings it until it answers; each side
// registers handlers by message type and sends to the other, which answers with the list of
// its handlers' results.
(function () {
  'use strict';
  var TAG = '__gapi_iframes_stub__';
  var nextId = 1;

  function Channel(targetWindow) {
    this.target = targetWindow;
    this.handlers = {};
    this.queued = {};
    this.callbacks = {};
    this.pongs = [];
  }
  Channel.prototype.post = function (message) {
    message[TAG] = true;
    this.target.postMessage(message, '*');
  };
  Channel.prototype.register = function (type, handler) {
    this.handlers[type] = handler;
    var waiting = this.queued[type] || [];
    delete this.queued[type];
    for (var i = 0; i < waiting.length; i++) this.receive(waiting[i]);
  };
  Channel.prototype.send = function (type, data, callback) {
    var id = nextId++;
    if (callback) this.callbacks[id] = callback;
    this.post({kind: 'send', type: type, data: data, id: id});
  };
  Channel.prototype.receive = function (message) {
    if (message.kind === 'send') {
      var handler = this.handlers[message.type];
      if (!handler) {
        (this.queued[message.type] = this.queued[message.type] || []).push(message);
        return;
      }
      var self = this;
      Promise.resolve(handler(message.data)).then(function (result) {
        self.post({kind: 'reply', id: message.id, results: [result]});
      });
    } else if (message.kind === 'reply') {
      var callback = this.callbacks[message.id];
      delete this.callbacks[message.id];
      if (callback) callback(message.results);
    } else if (message.kind === 'ping') {
      this.post({kind: 'pong'});
    } else if (message.kind === 'pong') {
      var pongs = this.pongs;
      this.pongs = [];
      for (var j = 0; j < pongs.length; j++) pongs[j]();
    }
  };

  var channels = [];
  window.addEventListener('message', function (event) {
    if (!event.data || event.data[TAG] !== true) return;
    for (var i = 0; i < channels.length; i++) {
      if (channels[i].target === event.source) channels[i].receive(event.data);
    }
  });
  function channelFor(targetWindow) {
    for (var i = 0; i < channels.length; i++) if (channels[i].target === targetWindow) return channels[i];
    var channel = new Channel(targetWindow);
    channels.push(channel);
    return channel;
  }

  function FrameHandle(channel) {
    this.channel = channel;
  }
  FrameHandle.prototype.register = function (type, handler) {
    this.channel.register(type, handler);
  };
  FrameHandle.prototype.send = function (type, data, callback) {
    this.channel.send(type, data, callback);
  };
  FrameHandle.prototype.restyle = function () {
    return Promise.resolve();
  };
  FrameHandle.prototype.ping = function (callback) {
    var channel = this.channel;
    return new Promise(function (resolve) {
      var answered = false;
      channel.pongs.push(function () {
        if (answered) return;
        answered = true;
        if (callback) callback();
        resolve();
      });
      (function again() {
        if (answered) return;
        channel.post({kind: 'ping'});
        setTimeout(again, 50);
      })();
    });
  };

  var context = {
    open: function (options, onOpen) {
      var element = document.createElement('iframe');
      var attributes = options.attributes || {};
      Object.keys(attributes).forEach(function (name) {
        if (name === 'style') {
          Object.keys(attributes.style).forEach(function (key) { element.style[key] = attributes.style[key]; });
        } else {
          element.setAttribute(name, attributes[name]);
        }
      });
      element.src = options.url;
      (options.where || document.body).appendChild(element);
      var handle = new FrameHandle(channelFor(element.contentWindow));
      return Promise.resolve(onOpen ? onOpen(handle) : handle);
    },
    getParentIframe: function () {
      return new FrameHandle(channelFor(window.parent));
    }
  };

  window.gapi = window.gapi || {};
  window.gapi.iframes = {
    CROSS_ORIGIN_IFRAMES_FILTER: function () { return true; },
    Iframe: FrameHandle,
    getContext: function () { return context; }
  };
  window.gapi.load = function (name, options) {
    var callback = typeof options === 'function' ? options : options && options.callback;
    setTimeout(function () { if (callback) callback(); }, 0);
  };

  // The loader's two ways of saying it is ready: ?onload=NAME and window.gapi_onload.
  var script = document.currentScript;
  var onload = script ? new URL(script.src).searchParams.get('onload') : null;
  setTimeout(function () {
    if (onload && typeof window[onload] === 'function') window[onload]();
    if (typeof window.gapi_onload === 'function') window.gapi_onload();
  }, 0);
})();
