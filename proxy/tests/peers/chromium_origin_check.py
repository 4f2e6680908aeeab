"""Opens a page in headless Chromium that connects to the proxy's WebSocket port.

Usage: chromium_origin_check.py WS_PORT

Serves the page on a free loopback port and loads it twice, once from
http://localhost:PORT/ and once from http://127.0.0.1:PORT/, so that the
browser sends those origins. For each prints one line "HOST OUTCOME", where
OUTCOME is "open" (the connection stayed open) or "closed CODE" (the server
closed it), or "timeout".
"""
import ctypes
import http.server
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.parse

PAGE = """<!doctype html>
<html><body><script>
let reported = false;
function report(outcome) {
  if (reported) return;
  reported = true;
  fetch("/result?outcome=" + encodeURIComponent(outcome));
}
const ws = new WebSocket("ws://127.0.0.1:%d/");
ws.onopen = () => setTimeout(() => { if (ws.readyState === WebSocket.OPEN) report("open"); }, 1500);
ws.onclose = (event) => report("closed " + event.code);
</script></body></html>
"""


PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None, use_errno=True)


def die_with_this_script(script=os.getpid()):
    """Run in the browser before its exec: the test kills this script when it
    dies, and the browser, in a session of its own, would outlive both."""
    if LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL) != 0 or os.getppid() != script:
        os._exit(127)


def main():
    ws_port = int(sys.argv[1])
    results = queue.Queue()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            url = urllib.parse.urlparse(self.path)
            if url.path == "/result":
                results.put(urllib.parse.parse_qs(url.query)["outcome"][0])
                body = b""
                content_type = "text/plain"
            else:
                body = (PAGE % ws_port).encode()
                content_type = "text/html"
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    http_port = server.server_address[1]
    chromium = shutil.which("chromium") or "/usr/bin/chromium"

    for host in ("localhost", "127.0.0.1"):
        # The browser's profile, its temporary folder (where it makes its
        # singleton socket's folder, which it never removes once killed) and
        # the home in which it keeps its crash reports and caches besides the
        # profile, in one folder that goes with the browser: none of it is
        # shared with a browser that another test runs meanwhile.
        scratch = tempfile.mkdtemp(prefix="vexa-chromium-")
        profile = os.path.join(scratch, "profile")
        temporary = os.path.join(scratch, "tmp")
        home = os.path.join(scratch, "home")
        os.mkdir(temporary, 0o700)
        os.mkdir(home, 0o700)
        environment = dict(os.environ, TMPDIR=temporary, HOME=home,
                           XDG_CONFIG_HOME=os.path.join(home, ".config"),
                           XDG_CACHE_HOME=os.path.join(home, ".cache"),
                           XDG_DATA_HOME=os.path.join(home, ".local", "share"))
        # A session of its own, so that the browser's helper processes end with it.
        browser = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu",
             "--disable-background-networking", "--disable-component-update",
             "--no-first-run", "--user-data-dir=" + profile,
             "http://%s:%d/" % (host, http_port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
            env=environment, preexec_fn=die_with_this_script)
        try:
            outcome = results.get(timeout=60)
        except queue.Empty:
            outcome = "timeout"
        finally:
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait()
            shutil.rmtree(scratch, ignore_errors=True)
        print(host, outcome, flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
