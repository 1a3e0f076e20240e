"""Headless Chromium driven over its own DevTools protocol, for looking at
the pages the program writes as a person's browser shows them.

Uses Debian's `chromium` and the pure-Python websocket-client (pinned in
requirements-dev-py3.txt): no browser driver is fetched from anywhere.
Python 3 only.
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

try:
    import websocket
except ImportError:  # not in the Python 2 environment
    websocket = None

# A generous bound on any one wait, only to end a hang.
DEADLINE_SECONDS = 60


def executable():
    for name in ('chromium', 'chromium-browser'):
        found = shutil.which(name)
        if found:
            return found
    return None


def unavailable():
    """Why the browser cannot be driven here, or None when it can."""
    if websocket is None:
        return 'websocket-client is not installed (it is pinned for Python 3 only)'
    if executable() is None:
        return "no 'chromium' on PATH (Debian: apt-get install chromium)"
    return None


class Page(object):
    """What one page load showed: the console's errors, the load time, and
    the browser session to ask more of it."""

    def __init__(self, browser, errors, seconds):
        self.browser, self.errors, self.seconds = browser, errors, seconds

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (JSON-able)."""
        answer = self.browser.command('Runtime.evaluate', expression=expression,
                                      returnByValue=True, awaitPromise=True)
        if 'exceptionDetails' in answer:
            raise AssertionError('the page\'s script failed: %s' % answer['exceptionDetails'])
        return answer['result'].get('value')

    def screenshot(self, path, height=None, top=0):
        """A PNG of `height` pixels of the page from `top` (the whole page
        when height is None)."""
        params = {'format': 'png', 'captureBeyondViewport': True}
        if height is not None:
            width = self.evaluate('document.documentElement.clientWidth')
            params['clip'] = {'x': 0, 'y': top, 'width': width, 'height': height, 'scale': 1}
        answer = self.browser.command('Page.captureScreenshot', **params)
        with open(path, 'wb') as f:
            f.write(base64.b64decode(answer['data']))
        return path


class Chromium(object):
    """One headless browser with one tab, started in its own process group
    and a profile folder of its own, both gone after close()."""

    def __init__(self, width=1280, height=900):
        self.profile = tempfile.mkdtemp(prefix='mirelkast-chromium-')
        self.log = open(os.path.join(self.profile, 'browser.log'), 'wb')
        arguments = [executable(), '--headless', '--disable-gpu', '--no-first-run',
                     '--no-default-browser-check', '--disable-extensions',
                     '--disable-background-networking', '--disable-sync',
                     '--remote-debugging-port=0', '--remote-allow-origins=*',
                     '--user-data-dir=' + self.profile, '--window-size=%d,%d' % (width, height)]
        if hasattr(os, 'geteuid') and os.geteuid() == 0:
            arguments.append('--no-sandbox')  # Chromium's sandbox refuses to run as root
        arguments.append('about:blank')
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self.socket = None
        self.session = None
        self.next_id = 0
        self.events = []
        try:
            self.socket = websocket.create_connection(self._browser_endpoint(),
                                                      timeout=DEADLINE_SECONDS, suppress_origin=True)
            target = self.command('Target.createTarget', url='about:blank', session=False)['targetId']
            self.session = self.command('Target.attachToTarget', targetId=target, flatten=True,
                                        session=False)['sessionId']
            for domain in ('Page', 'Runtime', 'Log', 'Network'):
                self.command(domain + '.enable')
            self.command('Emulation.setDeviceMetricsOverride', width=width, height=height,
                         deviceScaleFactor=1, mobile=False)
        except BaseException:
            self.close()
            raise

    def _browser_endpoint(self):
        port_file = os.path.join(self.profile, 'DevToolsActivePort')
        deadline = time.time() + DEADLINE_SECONDS
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError('chromium ended with status %s: %s' % (self.process.returncode,
                                                                          self._log_tail()))
            try:
                with open(port_file) as f:
                    lines = f.read().split('\n')
                if len(lines) >= 2 and lines[1]:
                    return 'ws://127.0.0.1:%s%s' % (lines[0].strip(), lines[1].strip())
            except IOError:
                pass
            time.sleep(0.05)
        raise RuntimeError('chromium did not open its DevTools port: ' + self._log_tail())

    def _log_tail(self):
        self.log.flush()
        with open(self.log.name, 'rb') as f:
            return f.read()[-2000:].decode('utf-8', 'replace')

    def command(self, method, session=True, **params):
        self.next_id += 1
        message = {'id': self.next_id, 'method': method, 'params': params}
        if session:
            message['sessionId'] = self.session
        self.socket.send(json.dumps(message))
        while True:
            answer = self._receive()
            if answer.get('id') == self.next_id:
                if 'error' in answer:
                    raise RuntimeError('%s: %s' % (method, answer['error']))
                return answer.get('result', {})
            self.events.append(answer)

    def _receive(self):
        return json.loads(self.socket.recv())

    def _wait_for(self, method, deadline):
        for i, event in enumerate(self.events):
            if event.get('method') == method:
                del self.events[i]
                return event
        while time.time() < deadline:
            event = self._receive()
            if event.get('method') == method:
                return event
            self.events.append(event)
        raise RuntimeError('no %s before the deadline' % method)

    def open(self, path):
        """Loads a local file and waits for its load event; the errors are
        those the console showed while it loaded: script errors, console
        error calls, and the browser's own (failed loads, refused
        resources)."""
        self.events = []
        url = 'file://' + os.path.abspath(path)
        started = time.time()
        self.command('Page.navigate', url=url)
        self._wait_for('Page.loadEventFired', started + DEADLINE_SECONDS)
        seconds = time.time() - started
        # Whatever the page reports just after its load event comes too.
        self.command('Runtime.evaluate', expression='new Promise(r => setTimeout(r, 100))',
                     awaitPromise=True)
        return Page(self, self._errors(), seconds)

    def _errors(self):
        errors = []
        for event in self.events:
            method, params = event.get('method'), event.get('params', {})
            if method == 'Runtime.exceptionThrown':
                errors.append('exception: %s' % params['exceptionDetails'].get('text'))
            elif method == 'Runtime.consoleAPICalled' and params.get('type') in ('error', 'assert'):
                errors.append('console.%s: %s' % (params['type'], params.get('args')))
            elif method == 'Log.entryAdded' and params['entry'].get('level') == 'error':
                errors.append('%s: %s' % (params['entry'].get('source'), params['entry'].get('text')))
            elif method == 'Network.loadingFailed':
                errors.append('load failed: %s' % params.get('errorText'))
        return errors

    def close(self):
        if self.socket is not None:
            try:
                self.command('Browser.close', session=False)
            except Exception:
                pass
            self.socket.close()
            self.socket = None
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            pass
        try:  # the group this object started: the browser and any helper left of it
            if hasattr(os, 'killpg'):
                os.killpg(self.process.pid, signal.SIGKILL)
            else:
                self.process.kill()
        except OSError:
            pass
        self.process.wait()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
