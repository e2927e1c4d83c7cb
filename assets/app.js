(function () {
  'use strict';

  var BC = window.BC || { api: 'api.php', file: 'file.php', item: 'item.php' };

  var TYPE_LABELS = { url: 'Web page', document: 'Document', image: 'Image', video: 'Video', audio: 'Audio', text: 'Text' };
  var NOT_JSON = 'The server answered with something that is not JSON (HTTP ';

  function $(sel, root) { return (root || document).querySelector(sel); }
  function $$(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }

  function esc(v) {
    if (v === null || v === undefined) return '';
    return String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  // Escaped text for a table cell, which sizes its column by the longest word: a run of more
  // than LONG_RUN characters without a space (a file name, an address) is marked to break
  // anywhere, so that it neither sets the column's width nor pushes the table out.
  var LONG_RUN = 20;
  function cellText(v) {
    return text(v).split(/(\s+)/).map(function (w) {
      return Array.from(w).length > LONG_RUN ? '<span class="run">' + esc(w) + '</span>' : esc(w);
    }).join('');
  }

  function store(key, value) {
    try {
      if (arguments.length < 2) return window.localStorage.getItem(key);
      window.localStorage.setItem(key, value);
    } catch (e) { /* storage refused: nothing persists */ }
    return null;
  }

  function typeLabel(t) { return Object.prototype.hasOwnProperty.call(TYPE_LABELS, t) ? TYPE_LABELS[t] : (t || ''); }
  function list(v) { return Array.isArray(v) ? v : []; }
  function text(v) { return v === null || v === undefined ? '' : String(v); }
  function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }
  function grouped(n) { return num(n).toLocaleString(); }

  // Addresses from a record (its source, where the browser ended up, the page's images) are
  // linked only when they are web addresses: a javascript: address would run in this origin,
  // which can reach every action of the API. A hand-edited record can hold anything.
  function webAddress(u) { u = text(u); return /^https?:\/\//i.test(u) ? u : ''; }

  function fileUrl(id, name, dl) {
    return BC.file + '?id=' + encodeURIComponent(id) + '&f=' + encodeURIComponent(name) + (dl ? '&dl=1' : '');
  }
  function itemUrl(id) { return BC.item + '?id=' + encodeURIComponent(id); }

  function fmtDate(s) {
    if (!s) return '';
    var d = new Date(s);
    if (isNaN(d.getTime())) return String(s);
    return d.toLocaleString();
  }

  function fmtSize(n) {
    n = Number(n);
    if (!isFinite(n)) n = 0;
    if (n >= 1073741824) return (n / 1073741824).toFixed(2) + ' GB';
    if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
    if (n >= 1024) return Math.round(n / 1024) + ' KB';
    return n + ' B';
  }

  function usageLine(u) {
    if (!u || !num(u.calls)) return '';
    return 'AI used: ' + esc(u.calls) + ' call(s), ' + grouped(u['in']) + ' tokens in, ' + grouped(u.out) +
      ' out, about $' + num(u.cost).toFixed(4) + ' (' + esc(u.model) + ')';
  }

  function chips(items, cls, link) {
    var c = 'chip' + (cls ? ' ' + cls : '');
    return list(items).slice(0, 40).map(function (t) {
      if (link) return '<a class="' + c + '" href="search.php?q=' + encodeURIComponent('"' + t + '"') + '">' + esc(t) + '</a>';
      return '<span class="' + c + '">' + esc(t) + '</span>';
    }).join('');
  }

  function files(it) { return it && it.files && typeof it.files === 'object' ? it.files : {}; }

  function thumbFor(it) {
    var f = files(it);
    var name = f.thumb || f.screenshot || (it.type === 'image' && f.original) || f.lead || f.frame;
    return name ? fileUrl(it.id, name) : '';
  }

  function encodeParams(params) {
    var pairs = [];
    Object.keys(params).forEach(function (k) {
      var v = params[k];
      (Array.isArray(v) ? v : [v]).forEach(function (x) {
        pairs.push(encodeURIComponent(k) + '=' + encodeURIComponent(x === null || x === undefined ? '' : String(x)));
      });
    });
    return pairs.join('&');
  }

  function apiAddress(action) {
    return BC.api + (BC.api.indexOf('?') >= 0 ? '&' : '?') + 'action=' + encodeURIComponent(action);
  }

  function api(action, params, method) {
    method = method || 'GET';
    var url = apiAddress(action);
    var opts = { method: method, credentials: 'same-origin' };
    if (method === 'GET') {
      if (params) {
        var q = params instanceof FormData ? new URLSearchParams(params).toString() : encodeParams(params);
        if (q) url += '&' + q;
      }
    } else if (params instanceof FormData) {
      opts.body = params;
    } else if (params) {
      opts.body = encodeParams(params);
      opts.headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
    }
    return fetch(url, opts).then(function (res) {
      return res.json().catch(function () {
        throw new Error(NOT_JSON + res.status + ').');
      }).then(function (data) {
        if (res.status < 200 || res.status > 299 || !data || data.ok === false) {
          throw new Error((data && data.error) || ('HTTP ' + res.status));
        }
        return data;
      });
    });
  }

  function apiUpload(action, form, onProgress) {
    return new Promise(function (resolve, reject) {
      var xhr = new XMLHttpRequest();
      xhr.open('POST', apiAddress(action));
      xhr.withCredentials = true;
      xhr.upload.onprogress = function (e) {
        if (e.lengthComputable && onProgress) onProgress(e.total ? e.loaded / e.total : 1);
      };
      xhr.onload = function () {
        var data;
        try { data = JSON.parse(xhr.responseText); } catch (e) {
          reject(new Error(NOT_JSON + xhr.status + ').'));
          return;
        }
        if (xhr.status >= 400 || !data || data.ok === false) {
          reject(new Error((data && data.error) || ('HTTP ' + xhr.status)));
          return;
        }
        resolve(data);
      };
      xhr.onerror = function () { reject(new Error('The upload failed (network).')); };
      xhr.send(form);
    });
  }

  function typeChip(t) { return '<span class="chip t-' + esc(t) + '">' + esc(typeLabel(t)) + '</span>'; }

  function itemCard(it) {
    it = it || {};
    var pic = thumbFor(it);
    var link = esc(itemUrl(it.id));
    var h = '<div class="item' + (pic ? '' : ' nothumb') + '" data-id="' + esc(it.id) + '">';
    if (pic) h += '<a href="' + link + '"><img class="th" loading="lazy" src="' + esc(pic) + '" alt=""></a>';
    h += '<div>';
    h += typeChip(it.type);
    if (it.category) h += ' <span class="chip">' + esc(it.category) + '</span>';
    if (it.status && it.status !== 'done') h += ' <span class="chip bad">' + esc(it.status) + '</span>';
    h += '<div><a class="t" href="' + link + '">' + esc(it.title || it.source || it.id) + '</a></div>';
    var meta = esc(fmtDate(it.created));
    if (it.source) {
      meta += ' &middot; ';
      var src = it.type === 'url' ? webAddress(it.source) : '';
      if (src) meta += '<a href="' + esc(src) + '" target="_blank" rel="noopener">' + esc(it.source_host || it.source) + '</a>';
      else meta += esc(it.source);
    }
    if (num(it.size)) meta += ' &middot; ' + fmtSize(it.size);
    if (num(it.pages)) meta += ' &middot; ' + esc(it.pages) + ' pages';
    if (it.duration) meta += ' &middot; ' + esc(it.duration);
    h += '<div class="meta">' + meta + '</div>';
    var sum = text(it.summary);
    if (sum) {
      var chars = Array.from(sum);
      h += '<div class="snip">' + esc(chars.slice(0, 420).join('')) + (chars.length > 420 ? ' ...' : '') + '</div>';
    }
    if (list(it.keywords).length) h += '<div class="kw">' + chips(list(it.keywords).slice(0, 14), '', true) + '</div>';
    var ent = it.entities || {};
    var names = list(ent.people).concat(list(ent.organizations), list(ent.places));
    if (names.length) h += '<div class="kw">' + chips(names.slice(0, 8), 'good', true) + '</div>';
    if (list(it.tags).length) h += '<div class="kw">tags: ' + chips(it.tags, '', true) + '</div>';
    if (it.error) h += '<div class="small warn">' + esc(it.error) + '</div>';
    h += '</div></div>';
    return h;
  }

  // A message the user must read is scrolled into view when it lies outside the window, as
  // the status strip does below the capture form in a narrow window.
  function reveal(el) {
    var r = el.getBoundingClientRect();
    var h = window.innerHeight || document.documentElement.clientHeight;
    if (r.top < 0 || r.bottom > h) el.scrollIntoView({ block: 'nearest' });
  }

  function hideModal() { var m = $('#modal'); if (m) m.classList.remove('on'); }

  function openModal(html, buttons, wide) {
    var m = $('#modal');
    if (!m) {
      m = document.createElement('div');
      m.id = 'modal';
      m.className = 'modal';
      document.body.appendChild(m);
    }
    m.innerHTML = '<div class="box"' + (wide ? ' style="max-width:860px;max-height:92vh;overflow:auto"' : '') + '>' +
      html + '<div class="row" id="modal-btns" style="margin-top:12px"></div></div>';
    var row = $('#modal-btns', m);
    list(buttons).forEach(function (b) {
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.textContent = b.label;
      if (b.cls) btn.className = b.cls;
      btn.addEventListener('click', function () {
        Promise.resolve(b.action ? b.action() : null).catch(function () {}).then(hideModal);
      });
      row.appendChild(btn);
    });
    m.classList.add('on');
  }

  function pager(el, page, total, size, go) {
    var pages = Math.ceil(total / size);
    el.innerHTML = '';
    if (pages <= 1) return;
    var prev = document.createElement('button');
    prev.type = 'button';
    prev.className = 'sm alt';
    prev.textContent = 'Previous';
    prev.disabled = page <= 1;
    prev.addEventListener('click', function () { go(page - 1); });
    var next = document.createElement('button');
    next.type = 'button';
    next.className = 'sm alt';
    next.textContent = 'Next';
    next.disabled = page >= pages;
    next.addEventListener('click', function () { go(page + 1); });
    var span = document.createElement('span');
    span.textContent = 'Page ' + page + ' of ' + pages;
    el.appendChild(prev);
    el.appendChild(span);
    el.appendChild(next);
  }

  function plural(n, word) { return n + ' ' + word + (n === 1 ? '' : 's'); }

  function codePointCompare(a, b) {
    var x = Array.from(a), y = Array.from(b);
    for (var i = 0; i < x.length && i < y.length; i++) {
      var d = x[i].codePointAt(0) - y[i].codePointAt(0);
      if (d) return d;
    }
    return x.length - y.length;
  }

  // The names of a name -> count object in the server's order: the higher count first, equal
  // counts by name (UTF-8 byte order is code point order). A parsed object cannot be trusted
  // with that order, since it lists names that look like integers ("2024") before all others.
  function countOrder(obj) {
    obj = obj && typeof obj === 'object' ? obj : {};
    return Object.keys(obj).sort(function (a, b) { return num(obj[b]) - num(obj[a]) || codePointCompare(a, b); });
  }

  function pickTheme() {
    var t = store('wf-theme'), p = store('wf-paper');
    return t === 'dark' ? 'dark' : (t === 'light' && p === 'white' ? 'white' : 'light');
  }

  function themePicker() {
    var sel = $('#theme');
    if (!sel) return;
    sel.value = pickTheme();
    sel.addEventListener('change', function () {
      var v = sel.value;
      if (v === 'light') document.documentElement.removeAttribute('data-theme');
      else document.documentElement.setAttribute('data-theme', v);
      store('wf-theme', v === 'dark' ? 'dark' : 'light');
      store('wf-paper', v === 'white' ? 'white' : 'muted');
    });
  }

  // ---- capture page ----
  function pageIndex() {
    var queue = [];
    var strip = $('#strip');

    function setStatus(msg, state) {
      var heads = { ok: 'Done', err: 'Something went wrong' };
      var s = heads[state] ? state : 'busy';
      strip.className = 'strip ' + s;
      $('#strip-head').textContent = heads[s] || 'Working';
      $('#status').textContent = msg;
      if (s === 'err') reveal(strip);
    }

    function common() {
      return { notes: $('#notes').value, tags: $('#tags').value, ai: $('#ai').checked ? 1 : 0 };
    }

    function showItem(r) {
      var items = r.items !== undefined ? list(r.items) : (r.item ? [r.item] : []);
      var h = '<div class="panel"><h2>Stored</h2>' + items.map(itemCard).join('');
      if (list(r.errors).length) h += '<div class="err">' + list(r.errors).map(esc).join('<br>') + '</div>';
      if (r.usage && num(r.usage.calls)) h += '<div class="usage">' + usageLine(r.usage) + '</div>';
      h += '</div>';
      var res = $('#result');
      res.innerHTML = h;
      if (res.scrollIntoView) res.scrollIntoView({ behavior: 'smooth', block: 'start' });
    }

    function showQueue() {
      $('#filelist').innerHTML = queue.map(function (f) {
        return '<li>' + esc(f.name) + ' (' + fmtSize(f.size) + ')</li>';
      }).join('');
      $('#go-file').disabled = queue.length === 0;
    }

    $$('.tabs button').forEach(function (b) {
      b.addEventListener('click', function () {
        $$('.tabs button').forEach(function (x) { x.classList.toggle('on', x === b); });
        $$('div.tab').forEach(function (t) { t.classList.toggle('on', t.id === 'tab-' + b.getAttribute('data-tab')); });
      });
    });

    $('#go-url').addEventListener('click', function () {
      var url = $('#url').value.trim();
      if (!url) { setStatus('Paste a web address first.', 'err'); return; }
      var btn = $('#go-url');
      btn.disabled = true;
      setStatus('Fetching the page, drawing a screenshot and reading it. This takes 10 to 60 seconds.', 'busy');
      var c = common();
      api('capture', { url: url, screenshot: $('#shot').checked ? 1 : 0, notes: c.notes, tags: c.tags, ai: c.ai }, 'POST')
        .then(function (r) { setStatus('Done.', 'ok'); showItem(r); $('#url').value = ''; },
          function (e) { setStatus(e.message, 'err'); })
        .then(function () { btn.disabled = false; });
    });

    var drop = $('#drop'), input = $('#file');
    function addFiles(fl) { Array.prototype.forEach.call(fl || [], function (f) { queue.push(f); }); showQueue(); }
    drop.addEventListener('click', function (e) { if (e.target !== input) input.click(); });
    // The zone stands in for the hidden file field, so it answers the keys of a button.
    drop.addEventListener('keydown', function (e) {
      if (e.target !== drop || (e.key !== 'Enter' && e.key !== ' ')) return;
      e.preventDefault();
      input.click();
    });
    input.addEventListener('change', function () { addFiles(input.files); });
    ['dragenter', 'dragover'].forEach(function (ev) {
      drop.addEventListener(ev, function (e) { e.preventDefault(); drop.classList.add('over'); });
    });
    drop.addEventListener('dragleave', function (e) { e.preventDefault(); drop.classList.remove('over'); });
    drop.addEventListener('drop', function (e) {
      e.preventDefault();
      drop.classList.remove('over');
      addFiles(e.dataTransfer && e.dataTransfer.files);
    });
    $('#clear-files').addEventListener('click', function () { queue = []; input.value = ''; showQueue(); });

    $('#go-file').addEventListener('click', function () {
      if (!queue.length) return;
      var btn = $('#go-file'), prog = $('#prog'), bar = $('#prog i');
      btn.disabled = true;
      prog.style.display = 'block';
      bar.style.width = '0%';
      var result = { items: [], errors: [], usage: null };
      var files = queue.slice();
      var chain = Promise.resolve();
      files.forEach(function (f, i) {
        chain = chain.then(function () {
          setStatus('Uploading ' + (i + 1) + ' of ' + files.length + ': ' + f.name + ' ...', 'busy');
          // Each file goes with the fields as they stand when its request starts.
          var c = common();
          var form = new FormData();
          form.append('file', f, f.name);
          form.append('notes', c.notes);
          form.append('tags', c.tags);
          form.append('ai', c.ai);
          form.append('title', $('#ftitle').value);
          var sent = false;
          return apiUpload('upload', form, function (frac) {
            bar.style.width = Math.round(frac * 100) + '%';
            if (frac >= 1 && !sent) {
              sent = true;
              setStatus('Uploaded ' + f.name + '. Reading it' + (c.ai === 1 ? ' and writing the summary' : '') +
                ' (audio and video take longer) ...', 'busy');
            }
          }).then(function (r) {
            result.items = result.items.concat(list(r.items));
            result.errors = result.errors.concat(list(r.errors));
            if (r.usage) {
              if (!result.usage) result.usage = Object.assign({}, r.usage);
              else {
                ['calls', 'in', 'out', 'cost'].forEach(function (k) { result.usage[k] = num(result.usage[k]) + num(r.usage[k]); });
                result.usage.model = r.usage.model;
              }
            }
          }, function (e) {
            // The server already names the file in an upload's own refusal; say it once.
            var prefix = f.name + ': ';
            result.errors.push(e.message.indexOf(prefix) === 0 ? e.message : prefix + e.message);
          });
        });
      });
      chain.then(function () {
        var k = result.items.length, m = result.errors.length;
        setStatus(m ? k + ' stored, ' + m + ' failed.' : k + ' stored.', m ? 'err' : 'ok');
        showItem(result);
        queue = [];
        input.value = '';
        showQueue();
        prog.style.display = '';
      });
    });

    $('#go-text').addEventListener('click', function () {
      var t = $('#text').value.trim();
      if (!t) { setStatus('Paste some text first.', 'err'); return; }
      var btn = $('#go-text');
      btn.disabled = true;
      setStatus('Storing the text and writing the summary ...', 'busy');
      var c = common();
      api('text', { text: t, title: $('#ttitle').value, notes: c.notes, tags: c.tags, ai: c.ai }, 'POST')
        .then(function (r) { setStatus('Done.', 'ok'); showItem(r); $('#text').value = ''; },
          function (e) { setStatus(e.message, 'err'); })
        .then(function () { btn.disabled = false; });
    });

    api('stats').then(function (r) {
      var st = r.stats || {};
      $('#stats').innerHTML = esc(st.items) + ' items stored &middot; AI: ' +
        (r.ai ? esc(r.model) : '<span class="err">no key</span>') +
        ' &middot; transcription: ' + esc(r.transcription) + ' &middot; upload limit ' + esc(r.upload_max) + ' per file';
      return api('list', { per: 8 }).then(function (l) {
        if (list(l.items).length) {
          $('#recent').innerHTML = '<div class="panel"><h2>Recent captures</h2>' + list(l.items).map(itemCard).join('') + '</div>';
        }
      }, function () {});
    }, function (e) {
      $('#stats').innerHTML = '<span class="err">' + esc(e.message) + '</span>';
    });
  }

  // ---- search page ----
  function pageSearch() {
    var PER = 30;
    var params = new URLSearchParams(location.search);
    var page = 1;
    var fields = { q: '#q', type: '#f-type', category: '#f-category', tag: '#f-tag', from: '#f-from', to: '#f-to' };
    Object.keys(fields).forEach(function (k) { if (params.has(k)) $(fields[k]).value = params.get(k); });
    if (params.get('deep')) $('#deep').checked = true;

    // The address holds the six filters that are set and nothing else, so that a reload or a
    // step back shows the same search and no other state (deep, the order) comes back with it.
    function syncAddress() {
      var u = new URL(location.href);
      var kept = new URLSearchParams();
      Object.keys(fields).forEach(function (k) {
        var v = $(fields[k]).value;
        if (v) kept.set(k, v);
      });
      u.search = kept.toString();
      history.replaceState(null, '', u.toString());
    }

    var latest = 0;
    function run(p) {
      page = p || 1;
      var mine = ++latest;
      var note = $('#note');
      note.className = 'result-note';
      note.textContent = 'Searching ...';
      var q = $('#q').value;
      return api('search', {
        q: q, type: $('#f-type').value, category: $('#f-category').value, tag: $('#f-tag').value,
        from: $('#f-from').value, to: $('#f-to').value, deep: $('#deep').checked ? 1 : '',
        sort: $('#sort').value, page: page, per: PER
      }).then(function (r) {
        // A slower answer to an earlier search must not replace the newer one's.
        if (mine !== latest) return;
        var total = num(r.total);
        note.textContent = plural(total, 'item') + (q ? ' match "' + q + '"' : '') + '.';
        var items = list(r.items);
        $('#results').innerHTML = items.length ? items.map(itemCard).join('') :
          '<div class="panel">Nothing matched. Try fewer words, or tick "Search the full text".</div>';
        pager($('#pager'), page, total, PER, run);
        syncAddress();
      }, function (e) {
        if (mine !== latest) return;
        note.className = 'result-note err';
        note.textContent = e.message;
        reveal(note);
      });
    }

    $('#go').addEventListener('click', function () { run(1); });
    $('#q').addEventListener('keydown', function (e) { if (e.key === 'Enter') run(1); });
    $('#clear').addEventListener('click', function () {
      ['#q', '#f-type', '#f-category', '#f-tag', '#f-from', '#f-to'].forEach(function (s) { $(s).value = ''; });
      $('#deep').checked = false;
      run(1);
    });

    var first = run(1);
    api('facets').then(function (f) {
      function fill(sel, obj) {
        var el = $(sel);
        countOrder(obj).forEach(function (name) {
          var o = document.createElement('option');
          o.value = name;
          o.textContent = name + ' (' + obj[name] + ')';
          el.appendChild(o);
        });
      }
      fill('#f-category', f.categories);
      fill('#f-tag', f.tags);
      var again = false;
      ['category', 'tag'].forEach(function (k) {
        var v = params.get(k);
        if (v) {
          var el = $(fields[k]);
          el.value = v;
          if (el.value === v) again = true;
        }
      });
      // The first search went out before these options existed; run it again with them.
      if (again) first.then(function () { run(1); });
      var kws = f.keywords || {};
      $('#kw').innerHTML = countOrder(kws).slice(0, 80).map(function (k) {
        return '<a href="#" data-kw="' + esc(k) + '">' + esc(k) + ' <span class="n">' + esc(kws[k]) + '</span></a>';
      }).join('');
      var types = f.types || {};
      $('#types').innerHTML = countOrder(types).map(function (t) {
        return '<a href="#" data-type="' + esc(t) + '">' + esc(typeLabel(t)) + ' <span class="n">' + esc(types[t]) + '</span></a>';
      }).join('');
      $$('#kw a').forEach(function (a) {
        a.addEventListener('click', function (e) {
          e.preventDefault();
          $('#q').value = '"' + a.getAttribute('data-kw') + '"';
          run(1);
        });
      });
      $$('#types a').forEach(function (a) {
        a.addEventListener('click', function (e) {
          e.preventDefault();
          $('#f-type').value = a.getAttribute('data-type');
          run(1);
        });
      });
    }, function () {});
  }

  // ---- manage page ----
  function pageManage() {
    var PER = 50;
    var rows = [];
    var page = 1;

    function picked() { return $$('input.pick').filter(function (c) { return c.checked; }).map(function (c) { return c.value; }); }
    function updateBar() {
      var n = picked().length;
      $('#picked').textContent = n;
      $('#bar-del').disabled = n === 0;
      $('#bar-rerun').disabled = n === 0;
    }

    // Resolves true when its answer was shown, false when a newer load had replaced it.
    var latest = 0;
    function load(p) {
      page = p || 1;
      var mine = ++latest;
      var note = $('#note');
      note.textContent = 'Loading ...';
      return api('search', { q: $('#q').value, type: $('#f-type').value, sort: $('#sort').value, page: page, per: PER })
        .then(function (r) {
          if (mine !== latest) return false;
          rows = list(r.items);
          note.textContent = plural(num(r.total), 'item') + '.';
          $('#rows').innerHTML = rows.map(function (it) {
            var sub = it.source_host || it.source || '';
            var data = esc(list(it.keywords).length) + ' keywords<br>' + fmtSize(it.size);
            if (it.text_chars) data += '<br>' + grouped(it.text_chars) + ' chars';
            var status = esc(it.status);
            if (it.error) status += '<br><span class="warn">' + cellText(Array.from(text(it.error)).slice(0, 120).join('')) + '</span>';
            return '<tr data-id="' + esc(it.id) + '">' +
              '<td><input type="checkbox" class="pick" value="' + esc(it.id) + '"></td>' +
              '<td>' + typeChip(it.type) + '</td>' +
              '<td><a href="' + esc(itemUrl(it.id)) + '">' + cellText(it.title || it.source) + '</a><div class="meta">' + esc(sub) + '</div></td>' +
              '<td class="small nw">' + esc(fmtDate(it.created)) + '</td>' +
              '<td class="small">' + cellText(it.category) + '</td>' +
              '<td class="small nw">' + data + '</td>' +
              '<td class="small">' + status + '</td>' +
              '<td class="acts"><button type="button" class="sm alt act-edit">Edit</button> ' +
              '<button type="button" class="sm alt act-rerun">AI again</button> ' +
              '<button type="button" class="sm bad act-del">Delete</button></td></tr>';
          }).join('');
          $$('#rows tr').forEach(function (tr) {
            var id = tr.getAttribute('data-id');
            $('input.pick', tr).addEventListener('change', updateBar);
            $('.act-edit', tr).addEventListener('click', function () { openEdit(id); });
            $('.act-rerun', tr).addEventListener('click', function () { rerun([id]); });
            $('.act-del', tr).addEventListener('click', function () { del([id]); });
          });
          pager($('#pager'), page, num(r.total), PER, load);
          updateBar();
          return true;
        }, function (e) {
          if (mine !== latest) return false;
          note.textContent = e.message;
          reveal(note);
          return true;
        });
    }

    function nameOf(id) {
      for (var i = 0; i < rows.length; i++) if (rows[i].id === id) return rows[i].title || id;
      return id;
    }

    function del(ids) {
      if (!ids.length) return;
      var names = ids.slice(0, 10).map(function (id) { return esc(nameOf(id)); });
      if (ids.length > 10) names.push('...');
      openModal('<h2>Delete ' + plural(ids.length, 'item') + '?</h2><p>' + names.join('<br>') + '</p>' +
        '<p class="hint">The item moves to the Trash, where it can be restored.</p>', [
        { label: 'Delete', cls: 'bad', action: function () {
          return api('delete', { 'ids[]': ids, confirm: 1 }, 'POST').then(function (r) {
            $('#note').textContent = 'Moved ' + list(r.trashed).length + ' to the trash (restorable on the Storage and Trash page).';
            var note = $('#note').textContent;
            return load(page).then(function (shown) { if (shown) $('#note').textContent = note; });
          }, function (e) { alert(e.message); });
        } },
        { label: 'Keep them', cls: 'alt' }
      ]);
    }

    function rerun(ids) {
      if (!ids.length) return;
      if (!confirm('Run the AI summary again on ' + ids.length + ' item(s)? This costs AI tokens.')) return;
      var chain = Promise.resolve();
      ids.forEach(function (id) {
        chain = chain.then(function () {
          $('#note').textContent = 'AI on ' + id + ' ...';
          return api('rerun', { id: id }, 'POST').catch(function (e) { alert(id + ': ' + e.message); });
        });
      });
      return chain.then(function () {
        $('#note').textContent = 'Done.';
        return load(page).then(function (shown) { if (shown) $('#note').textContent = 'Done.'; });
      });
    }

    function openEdit(id) {
      api('get', { id: id, text: 1 }).then(function (r) {
        var it = r.item || {};
        var ent = it.entities || {};
        function joined(v, sep) { return esc(list(v).join(sep)); }
        openModal('<h2>Edit</h2><div class="edit">' +
          '<label for="e-title">Title</label><input id="e-title" type="text" value="' + esc(it.title) + '">' +
          '<label for="e-cat">Category</label><input id="e-cat" type="text" value="' + esc(it.category) + '">' +
          '<label for="e-sum">Summary</label><textarea id="e-sum" style="min-height:160px">' + esc(it.summary) + '</textarea>' +
          '<label for="e-kp">Key points (one per line)</label><textarea id="e-kp">' + joined(it.key_points, '\n') + '</textarea>' +
          '<label for="e-kw">Keywords (comma separated)</label><textarea id="e-kw">' + joined(it.keywords, ', ') + '</textarea>' +
          '<label for="e-people">People</label><input id="e-people" type="text" value="' + joined(ent.people, ', ') + '">' +
          '<label for="e-orgs">Organizations</label><input id="e-orgs" type="text" value="' + joined(ent.organizations, ', ') + '">' +
          '<label for="e-places">Places</label><input id="e-places" type="text" value="' + joined(ent.places, ', ') + '">' +
          '<label for="e-tags">Tags (comma separated)</label><input id="e-tags" type="text" value="' + joined(it.tags, ', ') + '">' +
          '<label for="e-notes">Notes</label><textarea id="e-notes">' + esc(it.notes) + '</textarea>' +
          '</div>', [
          { label: 'Save', cls: '', action: function () {
            return api('update', {
              id: id, title: $('#e-title').value, category: $('#e-cat').value, summary: $('#e-sum').value,
              key_points: $('#e-kp').value, keywords: $('#e-kw').value, entities_people: $('#e-people').value,
              entities_organizations: $('#e-orgs').value, entities_places: $('#e-places').value,
              tags: $('#e-tags').value, notes: $('#e-notes').value
            }, 'POST').then(function () { load(page); }, function (e) { alert(e.message); });
          } },
          { label: 'Cancel', cls: 'alt' }
        ], true);
      }, function () {});
    }

    $('#go').addEventListener('click', function () { load(1); });
    $('#q').addEventListener('keydown', function (e) { if (e.key === 'Enter') load(1); });
    $('#sort').addEventListener('change', function () { load(1); });
    $('#f-type').addEventListener('change', function () { load(1); });
    $('#all').addEventListener('change', function () {
      var on = $('#all').checked;
      $$('input.pick').forEach(function (c) { c.checked = on; });
      updateBar();
    });
    $('#bar-del').addEventListener('click', function () { del(picked()); });
    $('#bar-rerun').addEventListener('click', function () { rerun(picked()); });

    api('stats').then(function (r) {
      var st = r.stats || {};
      $('#stats').innerHTML = '<span><b>' + esc(st.items) + '</b> items</span>' +
        '<span><b>' + esc(st.disk_human) + '</b> on disk</span>' +
        '<span><b>' + esc(st.trash) + '</b> in trash</span>' +
        '<span>AI: <b>' + (r.ai ? esc(r.model) : 'no key') + '</b></span>' +
        '<a href="trash.php">Storage details and trash</a>';
    }, function (e) { $('#stats').textContent = e.message; });
    load(1);
  }

  // ---- item page ----
  function pageItem() {
    var box = $('#item');
    var id = new URLSearchParams(location.search).get('id');
    if (!id) { box.innerHTML = '<div class="panel">No item id.</div>'; return; }
    api('get', { id: id, text: 1 }).then(function (r) {
      var it = r.item || {};
      var f = files(it);
      document.title = text(it.title) + ' | Bramblecove';
      var orig = f.original ? fileUrl(it.id, f.original) : '';
      var media = '';
      if (it.type === 'image' && orig) media = '<img class="shot" src="' + esc(orig) + '" alt="">';
      else if (it.type === 'video' && orig) media = '<video class="shot" controls preload="metadata" src="' + esc(orig) + '"></video>';
      else if (it.type === 'audio' && orig) media = '<audio controls preload="metadata" style="width:100%" src="' + esc(orig) + '"></audio>';
      else if (f.screenshot) media = '<div class="shotbox"><img src="' + esc(fileUrl(it.id, f.screenshot)) + '" alt="Screenshot"></div>';
      else if (f.lead || f.frame) media = '<img class="shot" src="' + esc(fileUrl(it.id, f.lead || f.frame)) + '" alt="">';

      var acts = [];
      function btn(href, label, blank) {
        return '<a class="btn sm alt" href="' + esc(href) + '"' + (blank ? ' target="_blank" rel="noopener"' : '') + '>' + label + '</a>';
      }
      var pageAddress = it.type === 'url' ? webAddress(it.final_url) || webAddress(it.source) : '';
      if (pageAddress) acts.push(btn(pageAddress, 'Open the page', true));
      if (f.original) acts.push(btn(fileUrl(it.id, f.original, true), 'Download original'));
      if (f.screenshot) acts.push(btn(fileUrl(it.id, f.screenshot, true), 'Download screenshot'));
      if (f.text) acts.push(btn(fileUrl(it.id, f.text, true), 'Download text'));
      if (f.html) acts.push(btn(fileUrl(it.id, f.html, true), 'Download HTML'));
      acts.push(btn(BC.api + (BC.api.indexOf('?') >= 0 ? '&' : '?') + 'action=export&id=' + encodeURIComponent(it.id), 'Export JSON'));
      acts.push(btn('manage.php?q=' + encodeURIComponent(it.id), 'Edit on Manage'));
      if (BC.local === true) acts.push('<button type="button" id="push-web" class="sm">Push to the web archive</button>');

      var ent = it.entities || {};
      var facts = [
        ['Type', esc(typeLabel(it.type))],
        ['Source', it.type === 'url' && webAddress(it.source) ?
          '<a href="' + esc(it.source) + '" target="_blank" rel="noopener">' + esc(it.source) + '</a>' :
          esc(it.original_name || it.source)],
        ['Captured', esc(fmtDate(it.created))],
        ['Category', esc(it.category)],
        ['Content type', esc(it.content_type)],
        ['Author', esc(it.author)],
        ['Published', esc(it.published)],
        ['Size', num(it.size) ? fmtSize(it.size) : ''],
        ['Pages', num(it.pages) ? esc(it.pages) : ''],
        ['Duration', esc(it.duration)],
        ['Text', num(it.text_chars) ? grouped(it.text_chars) + ' characters' + (it.text_from_ai === true ? ' (read by the AI)' : '') : ''],
        ['Tags', chips(it.tags, '', true)],
        ['Notes', esc(it.notes)],
        ['Status', esc(it.status) + (it.error ? ' <span class="warn">' + esc(it.error) + '</span>' : '')],
        ['AI', usageLine(it.ai)],
        ['Origin', esc(it.origin || 'web')],
        ['Id', esc(it.id)]
      ].filter(function (x) { return x[1] !== ''; });

      var right = '<h3>Summary</h3><div class="summary">';
      var sum = text(it.summary);
      if (sum) right += sum.split(/\n\s*\n/).map(function (p) { return '<p>' + esc(p) + '</p>'; }).join('');
      else right += '<p class="hint">No AI summary. Use "AI again" on the Manage page.</p>';
      right += '</div>';
      if (list(it.key_points).length) right += '<h3>Key points</h3><ul class="kp">' + list(it.key_points).map(function (k) { return '<li>' + esc(k) + '</li>'; }).join('') + '</ul>';
      if (it.verifiable) right += '<h3>Can it be checked?</h3><p>' + esc(it.verifiable) + '</p>';
      right += '<h3>Keywords</h3>' + (list(it.keywords).length ? chips(it.keywords, '', true) : '<span class="hint">none</span>');
      var groups = [['People:', ent.people], ['Organizations:', ent.organizations], ['Places:', ent.places]]
        .filter(function (g) { return list(g[1]).length; });
      if (groups.length) {
        right += '<h3>Names and places</h3>' + groups.map(function (g) {
          return '<div><b>' + g[0] + '</b> ' + chips(g[1], 'good', true) + '</div>';
        }).join('');
      }
      if (list(it.dates).length) right += '<h3>Dates mentioned</h3><ul class="kp">' + list(it.dates).map(function (d) { return '<li>' + esc(d) + '</li>'; }).join('') + '</ul>';
      if (list(it.headings).length) {
        right += '<details class="howto"><summary>Headings on the page (' + list(it.headings).length + ')</summary><ul>' +
          list(it.headings).map(function (h) { return '<li>' + esc(h) + '</li>'; }).join('') + '</ul></details>';
      }
      if (list(it.images).length) {
        right += '<details class="howto"><summary>Images on the page (' + list(it.images).length + ')</summary><ul>' +
          list(it.images).map(function (im) {
            im = im || {};
            var shown = esc(Array.from(text(im.src)).slice(0, 90).join(''));
            var href = webAddress(im.src);
            return '<li>' + (href ? '<a href="' + esc(href) + '" target="_blank" rel="noopener">' + shown + '</a>' : shown) +
              (im.alt ? ' : ' + esc(im.alt) : '') + '</li>';
          }).join('') + '</ul></details>';
      }

      var h = '<div class="panel"><div class="row between"><div class="row">' + typeChip(it.type) +
        (it.category ? ' <span class="chip">' + esc(it.category) + '</span>' : '') + '</div>' +
        '<div class="row">' + acts.join(' ') + '</div></div>' +
        '<h2 style="font-size:1.5rem;margin-top:8px">' + esc(it.title) + '</h2>' +
        '<div class="grid2"><div>' + media + '<h3>Details</h3><dl class="facts">' +
        facts.map(function (x) { return '<dt>' + x[0] + '</dt><dd>' + x[1] + '</dd>'; }).join('') +
        '</dl></div><div>' + right + '</div></div>';
      var body = text(it.text);
      if (body) h += '<h3>Stored text (' + grouped(body.length) + ' characters)</h3><pre class="text">' + esc(body) + '</pre>';
      h += '</div>';
      box.innerHTML = h;

      var push = $('#push-web');
      if (push) {
        push.addEventListener('click', function () {
          push.disabled = true;
          push.textContent = 'Pushing ...';
          api('push', { id: it.id }, 'POST').then(function (r) {
            push.textContent = 'Pushed (' + (r.web_id !== undefined && r.web_id !== null && r.web_id !== '' ? r.web_id : 'ok') + ')';
          }, function (e) {
            push.textContent = 'Push to the web archive';
            push.disabled = false;
            alert(e.message);
          });
        });
      }
    }, function (e) {
      box.innerHTML = '<div class="panel err">' + esc(e.message) + '</div>';
    });
  }

  // ---- storage and trash page ----
  function pageTrash() {
    api('stats').then(function (r) {
      var st = r.stats || {};
      var types = st.types || {};
      var byType = Object.keys(types).map(function (t) { return esc(typeLabel(t)) + ' ' + esc(types[t]); }).join(', ') || 'none';
      var rowsHtml = [
        ['Items', esc(st.items)],
        ['By type', byType],
        ['Disk', esc(st.disk_human) + ' (originals ' + fmtSize(st.originals_bytes) + ')'],
        ['Trash', plural(num(st.trash), 'item')],
        ['AI', r.ai ? esc(r.model) : '<span class="err">no key</span>'],
        ['Transcription', esc(r.transcription)],
        ['Screenshots', esc(r.screenshots)],
        ['Server tools', 'pdftotext ' + (r.pdftotext ? 'yes' : 'no') + ', ffmpeg ' + (r.ffmpeg ? 'yes' : 'no') + ', ' + esc(r.php)],
        ['Limits', esc(r.upload_max) + ' per file, ' + esc(r.post_max) + ' per request'],
        ['Folder', '<span class="small">' + esc(st.storage) + '</span>']
      ];
      var el = $('#stats');
      el.className = '';
      el.innerHTML = '<dl class="facts">' + rowsHtml.map(function (x) { return '<dt>' + x[0] + '</dt><dd>' + x[1] + '</dd>'; }).join('') + '</dl>';
    }, function (e) { $('#stats').textContent = e.message; });

    function loadTrash() {
      var el = $('#trash');
      return api('trash').then(function (r) {
        var items = list(r.items);
        if (!items.length) { el.innerHTML = '<div class="hint">The trash is empty.</div>'; return; }
        el.innerHTML = '<table class="list"><thead><tr><th>Item</th><th>Type</th><th>Captured</th><th>Deleted</th><th></th></tr></thead><tbody>' +
          items.map(function (it) {
            return '<tr><td>' + cellText(it.title) + '</td><td>' + typeChip(it.type) + '</td>' +
              '<td class="small">' + esc(fmtDate(it.created)) + '</td><td class="small">' + esc(fmtDate(it.trashed)) + '</td>' +
              '<td><button type="button" class="sm act-restore" data-id="' + esc(it.id) + '">Restore</button></td></tr>';
          }).join('') + '</tbody></table>';
        $$('.act-restore', el).forEach(function (b) {
          b.addEventListener('click', function () {
            api('restore', { id: b.getAttribute('data-id') }, 'POST').then(loadTrash, function (e) { alert(e.message); });
          });
        });
      }, function (e) { el.textContent = e.message; });
    }
    loadTrash();
  }

  // ---- settings page ----
  function pageSettings() {
    var keys = [['s-anthropic', 'm-anthropic', 'anthropic_key'], ['s-deepgram', 'm-deepgram', 'deepgram_key'],
      ['s-openai', 'm-openai', 'openai_key'], ['s-pushtoken', 'm-pushtoken', 'web_push_token']];

    function status(msg, ok) {
      var s = $('#status');
      s.className = 'status ' + (ok ? 'ok' : 'err');
      s.textContent = msg;
      if (!ok) reveal(s);
    }

    function fill(c) {
      c = c || {};
      $('#s-storage').value = text(c.storage);
      $('#s-width').value = num(c.screenshot_width) ? c.screenshot_width : 1280;
      $('#s-wait').value = c.page_wait_ms === undefined || c.page_wait_ms === null ? 2500 : c.page_wait_ms;
      $('#s-full').checked = c.screenshot_full_page === true;
      $('#s-model').value = text(c.anthropic_model);
      $('#s-pushurl').value = text(c.web_push_url);
      $('#s-browser').value = text(c.browser_path);
      $('#m-browser').textContent = c.browser_found ? 'Found: ' + c.browser_found :
        'No Edge or Chrome found. Put the full path to {BROWSER_FILES} here.';
      var masked = c.masked || {};
      keys.forEach(function (k) {
        $('#' + k[1]).textContent = masked[k[2]] ? '(saved: ' + masked[k[2]] + ')' : '(none saved)';
        $('#' + k[0]).value = '';
      });
    }

    api('settings_get').then(function (r) { fill(r.config); }, function (e) { status(e.message, false); });

    $('#s-show').addEventListener('change', function () {
      var type = $('#s-show').checked ? 'text' : 'password';
      keys.forEach(function (k) { $('#' + k[0]).type = type; });
    });

    $('#s-save').addEventListener('click', function () {
      api('settings_save', {
        storage: $('#s-storage').value, screenshot_width: $('#s-width').value, page_wait_ms: $('#s-wait').value,
        screenshot_full_page: $('#s-full').checked ? 1 : 0, anthropic_model: $('#s-model').value,
        web_push_url: $('#s-pushurl').value, browser_path: $('#s-browser').value,
        anthropic_key: $('#s-anthropic').value, deepgram_key: $('#s-deepgram').value,
        openai_key: $('#s-openai').value, web_push_token: $('#s-pushtoken').value
      }, 'POST').then(function (r) { fill(r.config); status('Saved.', true); }, function (e) { status(e.message, false); });
    });

    $('#s-clear').addEventListener('click', function () {
      function clear(name) {
        return function () {
          return api('settings_save', { clear: name }, 'POST').then(function (r) {
            fill(r.config);
            status('Cleared ' + name + '.', true);
          }, function (e) { status(e.message, false); });
        };
      }
      openModal('<h2>Clear a saved key</h2><p>Which one?</p>', [
        { label: 'Anthropic', cls: 'bad', action: clear('anthropic_key') },
        { label: 'Deepgram', cls: 'bad', action: clear('deepgram_key') },
        { label: 'OpenAI', cls: 'bad', action: clear('openai_key') },
        { label: 'Push token', cls: 'bad', action: clear('web_push_token') },
        { label: 'Cancel', cls: 'alt' }
      ]);
    });
  }

  themePicker();
  var pages = { index: pageIndex, search: pageSearch, manage: pageManage, item: pageItem, trash: pageTrash, settings: pageSettings };
  var name = BC.page || '';
  if (Object.prototype.hasOwnProperty.call(pages, name)) pages[name]();
})();
