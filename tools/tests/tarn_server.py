"""The server program as the tests and the load table meet it: the demo
application folder (scripts/demo.sh, without starting it) on free loopback
ports, its settings changed per run, the program started in the console mode
and stopped with SIGINT. Every wait is bounded."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_ports(count):
    socks = [socket.socket() for _ in range(count)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def run(*args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


TARNLOAD_FIGURES = re.compile(r"([\d.]+) req/s; latency mean [\d.]+ us, p50 ([\d.]+), p99 ([\d.]+), p99.9 ([\d.]+) us")


def tarnload(build, args):
    """Runs tarnload with `args`: (command line, the server's figures, the
    baseline's figures, (error answers, broken connections)); each figures
    tuple is rate, p50, p99, p99.9 as texts."""
    cmd = [os.path.join(build, "bin", "tarnload")] + args
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=600).stdout
    figures = TARNLOAD_FIGURES.findall(out)
    errors = re.search(r"(\d+) error answers, (\d+) broken connections", out)
    if len(figures) != 2 or errors is None:
        raise SystemExit("tarnload gave no figures:\n" + out)
    return " ".join(cmd), figures[0], figures[1], errors.groups()


def print_commands(work, commands):
    """The load average now and the commands that were run, with $WORK for the folder."""
    print("load average after: " + open("/proc/loadavg").read().strip())
    for cmd in commands:
        print("  " + cmd.replace(work, "$WORK"))


def lay_out(top, build, work):
    """The demo folder under `work` on two free ports: (folder, port)."""
    port, http_port = free_ports(2)
    demo = os.path.join(work, "demo")
    env = dict(os.environ, TARN_PORT=str(port), TARN_HTTP_PORT=str(http_port), TARN_DEMO_NO_START="1")
    run("bash", os.path.join(top, "scripts", "demo.sh"), build, demo, env=env)
    return demo, port


def run_table(top, build, prefix, rows):
    """Lays the demo folder out in a fresh work folder and calls
    rows(demo, server) with a Server on its port, then prints the commands
    that rows returns. The server is killed and the work folder removed
    however rows ends. Returns the Server."""
    work = tempfile.mkdtemp(prefix=prefix)
    server = None
    try:
        demo, port = lay_out(top, build, work)
        server = Server(demo, port)
        print_commands(work, rows(demo, server))
    finally:
        if server is not None:
            server.kill()
        shutil.rmtree(work, ignore_errors=True)
    return server


class Server:
    def __init__(self, demo, port):
        self.demo, self.port, self.proc = demo, port, None
        self.failures = []

    def start(self, level, settings=None):
        """Starts the program at security level `level`; `settings` maps
        (section, key) to a value that replaces or adds the key."""
        settings = dict(settings or {})
        settings[("Server", "SecurityLevel")] = str(level)
        ini = os.path.join(self.demo, "tarnval2.ini")
        with open(ini, encoding="latin-1") as f:
            lines = f.read().splitlines()
        out, section, left = [], "", dict(settings)

        def add_missing():
            for (sec, key), value in list(left.items()):
                if sec == section:
                    out.append("%s = %s" % (key, value))
                    del left[(sec, key)]

        for line in lines:
            if line.startswith("["):
                add_missing()
                section = line.strip("[]")
            key = line.split("=")[0].strip()
            if (section, key) in left:
                line = "%s = %s" % (key, left.pop((section, key)))
            out.append(line)
        add_missing()
        with open(ini, "w", encoding="latin-1") as f:
            f.write("\n".join(out) + "\n")
        env = dict(os.environ, TARN_REGISTRY=os.path.join(self.demo, "registry.ini"),
                   TARN_NETCONN=os.path.join(self.demo, "netconn.ini"))
        self.log = open(os.path.join(self.demo, "console-%d.out" % level), "w+b")
        self.proc = subprocess.Popen(["./tarnval2", "/c"], cwd=self.demo, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        ready = ("port %d... OK" % self.port).encode()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            self.log.seek(0)
            if ready in self.log.read():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.2)
        self.log.seek(0)
        sys.stdout.write(self.log.read().decode("utf-8", "replace"))
        raise SystemExit("the server at level %d did not start within 60 s" % level)

    def stop(self):
        if self.proc is None:
            return
        self.proc.send_signal(signal.SIGINT)
        try:
            rc = self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            rc = "killed after 30 s"
        self.proc = None
        self.log.close()
        if rc != 0:
            self.failures.append("the server ended with %s after SIGINT" % rc)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None
            self.log.close()
