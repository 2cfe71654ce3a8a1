"""The loopback cluster of deploy/cluster end to end: cluster.sh starts three instances behind
HAProxy and two memcached servers behind twemproxy, and the requests here go through the front,
HAProxy, as a client's would; the daemons behind it are reached directly only to look at them or to
break them.

One cluster serves the module and is always stopped at the end. A rolling restart of its instances
under steady traffic comes before the tests that break a piece, which come last, in the order
written (pytest keeps it, and so does each pytest-xdist worker), and every test asks the cluster
what still runs rather than assuming. Under `-n` the tests may be spread over several workers,
each then starting a cluster of its own; with `--dist loadgroup` they share one. The tests after
those start clusters of their own, some that never come up whole, to see what cluster.sh leaves
behind, and one whose restart meets a binary that will not run."""

import concurrent.futures
import contextlib
import http.client
import json
import os
import shutil
import signal
import stat
import subprocess
import threading
import time
import urllib.parse
from pathlib import Path

import pytest

from conftest import DIGEST_KEY, ROOT, SANITIZER_MARKERS, SERVER_BIN, SHUTDOWN_WORD, free_port
from e2e_helpers import (LAUNCH, LONG, SHORT, TOLERANCE, digest, fresh, health, mc_get, post,
                         post_all, post_body)

pytestmark = pytest.mark.xdist_group("cluster")

CLUSTER_SH = ROOT / "deploy" / "cluster" / "cluster.sh"
RULES = ROOT / "deploy" / "prometheus" / "rules.yml"  # the alerts that ship with the service
ALERTS = {"ServerDemoHardDown", "ServerDemoHardTurningAway", "ServerDemoHardSlotsSaturated",
          "ServerDemoHardCacheOff", "ServerDemoHardLogLinesDropped"}
INSTANCES, MEMCACHEDS = 3, 2
GAUGE = "server_demo_hard_requests_in_flight"
COMPUTING = "New connection coming...\n"  # an instance's output line for each message it computes
REFUND_OK = (200, "Success Get Refund ID")


def port_of(addr: str) -> int:
    return int(addr.rpartition(":")[2])


def running(pid: int) -> bool:
    """True while the process runs. The cluster's daemons are nobody's children once cluster.sh
    has returned, so one that ended may linger as a zombie until the system collects it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rpartition(")")[2].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


def wait_until(condition, timeout: float, step=0.1):
    """Polls until condition() is true or the time is up; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def kill(pid: int):
    os.kill(pid, signal.SIGKILL)
    assert wait_until(lambda: not running(pid), 5), f"pid {pid} still runs after KILL"


def cluster_env(**settings):
    """The environment for cluster.sh: none of the caller's own cluster settings, these instead."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("CLUSTER_")}
    env["SERVER_BIN"] = str(SERVER_BIN)
    env.update(settings)
    return env


def cluster_sh(env, *args, timeout=90):
    # Under umask 022, a common one that leaves new files readable by all: the script must make
    # its files private whatever umask it was started with.
    return subprocess.run([str(CLUSTER_SH), *args], env=env, capture_output=True, text=True,
                          timeout=timeout, umask=0o022)


# A restart drains each instance in turn: up to its Drain_timeout (30 s) and the script's margin
# (5 s), then a start and HAProxy's checks (10 s at most each).
RESTART_TIMEOUT = INSTANCES * (30 + 5 + 2 * 10) + 30


def recorded_pids(state_dir: Path):
    """{daemon name: PID} from the PID files cluster.sh keeps in the state directory."""
    texts = {f.stem: f.read_text().strip() for f in state_dir.glob("*.pid")}
    return {name: int(text) for name, text in texts.items() if text.isdigit()}


@contextlib.contextmanager
def stopped_at_the_end(env, state_dir: Path):
    """Runs cluster.sh stop at the end, then kills whatever the PID files name that still runs,
    which stop leaves alone when it does not run the recorded binary (a stand-in that became
    sleep): every one was started by this test moments ago."""
    try:
        yield
    finally:
        cluster_sh(env, "stop")
        for pid in recorded_pids(state_dir).values():
            if running(pid):
                kill(pid)


def fake_server(tmp_path: Path, body: str, name="fake_server") -> Path:
    """A stand-in for the service binary: a shell script doing `body`."""
    path = tmp_path / name
    path.write_text(f"#!/bin/sh\n{body}\n")
    path.chmod(0o755)
    return path


def http_get(port: int, path: str, timeout=5.0):
    """GET on loopback; returns (status, body text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        reply = conn.getresponse()
        return reply.status, reply.read().decode("utf-8", "replace")
    finally:
        conn.close()


def assert_answered(result, msg, after):
    status, body, took = result
    assert (status, body) == (200, digest(msg)), (msg, result)
    assert abs(took - after) <= TOLERANCE, f"{msg!r} took {took:.2f} s, expected about {after} s"


class Cluster:
    """A started cluster: its state directory, what cluster.sh wrote into state.json, and the
    environment it was started with."""

    def __init__(self, state_dir: Path, state: dict, env: dict):
        self.dir, self.state, self.env = state_dir, state, env
        self.front = port_of(state["front"])
        self.instances = state["instances"]

    def reload(self):
        """What state.json says now (a restart gives the instances new PIDs)."""
        self.state = json.loads((self.dir / "state.json").read_text())
        self.instances = self.state["instances"]
        return self

    def status(self):
        return cluster_sh(self.env, "status")

    def live_instances(self):
        return [i for i in self.instances if running(i["pid"])]

    def pids(self):
        daemons = [self.state["haproxy"], self.state["twemproxy"], *self.state["memcached"]]
        return [p["pid"] for p in daemons + self.instances]

    def computing_counts(self):
        """How many messages each instance has started computing, from its output."""
        return [Path(i["output"]).read_text(errors="replace").count(COMPUTING)
                for i in self.instances]

    def haproxy_status(self):
        """HAProxy's view of each instance, {name: "UP" | "DOWN" | ...}, from its statistics CSV."""
        status, text = http_get(port_of(self.state["haproxy"]["stats"]), "/stats;csv")
        assert status == 200, text
        lines = text.splitlines()
        columns = lines[0].lstrip("# ").split(",")
        rows = [dict(zip(columns, line.split(","))) for line in lines[1:] if line]
        return {r["svname"]: r["status"] for r in rows if r["pxname"] == "instances"
                and r["svname"] not in ("FRONTEND", "BACKEND")}


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    for tool in ("memcached", "nutcracker", "haproxy"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is not installed (scripts/install-deps.sh installs it)")
    # A state directory cluster.sh creates itself, as it does its default one.
    state_dir = tmp_path_factory.mktemp("cluster") / "state"
    # Nothing of the caller's own cluster settings: this cluster is the test's.
    env = cluster_env(CLUSTER_DIR=str(state_dir), CLUSTER_DIGEST_KEY=DIGEST_KEY,
                      CLUSTER_SHUTDOWN_WORD=SHUTDOWN_WORD)
    cluster = None
    try:
        started = cluster_sh(env, "start", str(INSTANCES), str(MEMCACHEDS))
        assert started.returncode == 0, \
            f"cluster.sh start failed:\n{started.stdout}{started.stderr}"
        cluster = Cluster(state_dir, json.loads((state_dir / "state.json").read_text()), env)
        assert started.stdout.splitlines()[-1] == cluster.state["front"], started.stdout
        assert (len(cluster.instances), len(cluster.state["memcached"])) == (INSTANCES, MEMCACHEDS)
        status = cluster.status()
        assert status.returncode == 0, f"cluster.sh status:\n{status.stdout}{status.stderr}"
        yield cluster
    finally:
        stopped = cluster_sh(env, "stop")
    assert stopped.returncode == 0, f"cluster.sh stop failed:\n{stopped.stdout}{stopped.stderr}"
    left = [pid for pid in cluster.pids() if running(pid)]
    assert not left, f"still running after cluster.sh stop: {left}"
    # A sanitizer build reports faults on standard error, which cluster.sh keeps with the output.
    for inst in cluster.instances:
        out = Path(inst["output"]).read_text(errors="replace")
        for marker in SANITIZER_MARKERS:
            assert marker not in out, f"sanitizer report from {inst['name']}:\n{out[-4000:]}"


def test_the_state_directory_and_everything_in_it_are_the_users_alone(cluster):
    # Each conf.toml holds Digest_key and Shutdown_word; the script was started under umask 022.
    assert stat.S_IMODE(cluster.dir.stat().st_mode) == 0o700
    written = [Path(i["config"]) for i in cluster.instances] + [
        cluster.dir / name for name in ("haproxy.cfg", "twemproxy.yml", "state.env", "state.json")]
    modes = {str(path): oct(stat.S_IMODE(path.stat().st_mode)) for path in written}
    assert set(modes.values()) == {"0o600"}, modes
    wider = {str(path): oct(stat.S_IMODE(path.lstat().st_mode)) for path in cluster.dir.rglob("*")
             if path.lstat().st_mode & 0o077}
    assert not wider, f"open to group or others: {wider}"


def test_a_message_answered_once_is_answered_fast_by_every_instance(cluster):
    msg = fresh("cluster-cache")
    assert_answered(post(cluster.front, msg), msg, LONG)

    before = cluster.computing_counts()
    # Sent at once, so the least-connections front hands them to different instances: each finds
    # the message in the cache the instances share through twemproxy.
    for result in post_all([(cluster.front, msg)] * 3):
        assert_answered(result, msg, SHORT)
    took = [b - a for a, b in zip(before, cluster.computing_counts())]
    assert sum(took) == 3 and sum(1 for n in took if n) >= 2, f"messages per instance: {took}"


@contextlib.contextmanager
def prometheus(tmp_path: Path, targets):
    """A Prometheus of the test's own scraping the targets every second, under the job name the
    shipped rules expect, and evaluating those rules every second; yields its API port."""
    binary = shutil.which("prometheus")
    if binary is None:
        pytest.fail("prometheus is not installed (scripts/install-deps.sh installs it)")
    config = tmp_path / "prometheus.yml"
    config.write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\n  evaluation_interval: 1s\n"
        f"rule_files: ['{RULES}']\n"
        "scrape_configs:\n  - job_name: server_demo_hard\n    metrics_path: /metrics\n"
        "    static_configs:\n      - targets: [" + ", ".join(f"'{t}'" for t in targets) + "]\n"
    )
    port = free_port()
    with open(tmp_path / "prometheus.log", "wb") as log:
        proc = subprocess.Popen(
            [binary, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'tsdb'}",
             f"--web.listen-address=127.0.0.1:{port}"],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=tmp_path)
    try:
        def ready():
            assert proc.poll() is None, (tmp_path / "prometheus.log").read_text()[-3000:]
            try:
                return http_get(port, "/-/ready", timeout=1)[0] == 200
            except OSError:
                return False
        assert wait_until(ready, 20), "prometheus did not become ready in 20 s"
        yield port
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


def api_data(port: int, path: str):
    """The data of a Prometheus HTTP API reply, which must be a success."""
    status, text = http_get(port, path)
    assert status == 200, text
    reply = json.loads(text)
    assert reply["status"] == "success", reply
    return reply["data"]


def query(port: int, expr: str):
    return api_data(port, "/api/v1/query?query=" + urllib.parse.quote(expr))["result"]


def rules(port: int):
    """Every rule Prometheus loaded, from /api/v1/rules."""
    return [rule for group in api_data(port, "/api/v1/rules")["groups"] for rule in group["rules"]]


def test_prometheus_scrapes_requests_in_flight_from_every_instance(cluster, tmp_path):
    live = cluster.live_instances()
    for inst in live:
        try:
            status, text = http_get(port_of(inst["admin"]), "/metrics", timeout=3)
        except OSError as e:
            status, text = None, repr(e)
        if status is None:  # outside the handler, so the failure reads as this message alone
            pytest.fail(f"{inst['name']} has no admin listener: GET http://{inst['admin']}/metrics "
                        f"(its Admin_addr) failed: {text}", pytrace=False)
        assert status == 200 and GAUGE in text, (inst["name"], status, text[:2000])

    admins = {inst["admin"] for inst in live}
    with prometheus(tmp_path, sorted(admins)) as api:
        def from_every_instance():
            series = query(api, GAUGE)
            return series if len(series) == len(live) else None
        series = wait_until(from_every_instance, 20, step=0.5)
        assert series, f"no {GAUGE} from every live instance in 20 s: {query(api, GAUGE)}"
        assert {s["metric"]["instance"] for s in series} == admins, series
        assert all(float(s["value"][1]) >= 0 for s in series), series

        # A message computed through the front is inside one instance for 5 s, long enough for
        # several scrapes to see it.
        msg = fresh("cluster-gauge")
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            answer = pool.submit(post, cluster.front, msg)
            seen = wait_until(lambda: sum(float(s["value"][1]) for s in query(api, GAUGE)) >= 1,
                              LONG - SHORT, step=0.25)
            assert_answered(answer.result(timeout=30), msg, LONG)
        assert seen, f"{GAUGE} never summed to 1 or more while a message was computed"

        # The shipped rules are loaded, and evaluate over the real series without an error (a
        # match that the instances' label sets make ambiguous, say); a healthy cluster sets off
        # none of the alerts.
        loaded = rules(api)
        assert {r["name"] for r in loaded if r["type"] == "alerting"} == ALERTS, loaded
        evaluated = wait_until(lambda: all(r["health"] == "ok" for r in rules(api)), 10, step=0.5)
        assert evaluated, [(r["name"], r["health"], r.get("lastError")) for r in rules(api)]
        active = [(r["name"], r["alerts"]) for r in rules(api) if r.get("alerts")]
        assert not active, active


def answer(call):
    """What a request got: (status, body text), or the error that ended it."""
    try:
        status, body = call()
        return status, body if isinstance(body, str) else body.decode("utf-8", "replace")
    except (OSError, http.client.HTTPException) as e:
        return repr(e)


def steady_traffic(front: int, client: int, stop: threading.Event):
    """One client's traffic until `stop` is set: a new message, the same again (answered from the
    cache) and a refund, each on a connection of its own, one after another. Returns (kind,
    expected, got) for every request."""
    sent = []
    while not stop.is_set():
        msg = fresh(f"cluster-rolling-{client}")
        for kind in ("new", "repeated"):
            sent.append((kind, (200, digest(msg)), answer(lambda: post(front, msg)[:2])))
        refund = json.dumps({"refund_id": f"r-{client}-{len(sent)}"}).encode()
        sent.append(("refund", REFUND_OK, answer(lambda: post_body(front, refund))))
    return sent


def since_last_start(inst) -> str:
    """An instance's output since its last start (restarts append to the same file)."""
    return Path(inst["output"]).read_text(errors="replace").rpartition(LAUNCH)[2]


def test_a_rolling_restart_under_steady_traffic_loses_no_request(cluster):
    before = cluster.reload().state
    assert len(cluster.live_instances()) == INSTANCES, "needs every instance running"
    clients, stop = 8, threading.Event()
    with concurrent.futures.ThreadPoolExecutor(max_workers=clients) as pool:
        try:
            traffic = [pool.submit(steady_traffic, cluster.front, n, stop) for n in range(clients)]
            # Each drain then has messages inside to finish.
            loaded = wait_until(lambda: all(health(port_of(i["addr"])) > 0
                                            for i in cluster.instances), 15)
            assert loaded, "some instance got no message to hold"
            began = time.monotonic()
            restarted = cluster_sh(cluster.env, "restart", timeout=RESTART_TIMEOUT)
            took = time.monotonic() - began
            said = restarted.stdout + restarted.stderr
            assert restarted.returncode == 0, said
            assert all(f"draining instance-{n} " in said for n in range(INSTANCES)), said

            # Back in rotation: each restarted instance computes messages again, the last one too.
            cluster.reload()
            assert wait_until(lambda: all(COMPUTING in since_last_start(i)
                                          for i in cluster.instances), 20), \
                "an instance computed no message after its restart"
        finally:
            stop.set()
        sent = [r for f in traffic for r in f.result(timeout=60)]

    failed = [r for r in sent if r[1] != r[2]]
    figures = (f"{len(sent)} requests sent during a restart of {INSTANCES} instances that took "
               f"{took:.1f} s; {len(failed)} failed")
    print(figures)
    assert not failed, f"{figures}: {failed[:10]}"
    assert {kind for kind, _, _ in sent} == {"new", "repeated", "refund"}

    # The same ports and configurations, new PIDs, the old ones gone; the rest untouched.
    after = cluster.state
    assert [(i["addr"], i["admin"], i["config"]) for i in after["instances"]] == \
        [(i["addr"], i["admin"], i["config"]) for i in before["instances"]]
    for old, new in zip(before["instances"], after["instances"]):
        assert new["pid"] != old["pid"] and running(new["pid"]), (old, new)
        assert not running(old["pid"]), old
    assert [after[k] for k in ("haproxy", "twemproxy", "memcached")] == \
        [before[k] for k in ("haproxy", "twemproxy", "memcached")]
    env_pids = dict(line.split("=", 1) for line in (cluster.dir / "state.env").read_text()
                    .splitlines() if line.startswith("INSTANCE_PID_"))
    assert env_pids == {f"INSTANCE_PID_{n}": str(i["pid"])
                        for n, i in enumerate(after["instances"])}
    status = cluster.status()
    assert status.returncode == 0, status.stdout + status.stderr
    assert set(cluster.haproxy_status().values()) == {"UP"}, cluster.haproxy_status()


def test_a_dead_memcached_is_ejected_and_its_messages_go_to_the_others(cluster):
    servers = cluster.state["memcached"]
    names = {s["name"] for s in servers}
    owners = {}  # message -> names of the memcached servers holding its digest
    # Fresh messages until both servers hold some (ketama spreads them; bounded).
    for _ in range(3):
        batch = [fresh("cluster-shard") for _ in range(6)]
        for result, msg in zip(post_all([(cluster.front, m) for m in batch]), batch):
            assert_answered(result, msg, LONG)
        for msg in batch:
            owners[msg] = [s["name"] for s in servers if mc_get(s["port"], msg) == digest(msg)]
        if {name for o in owners.values() for name in o} == names:
            break
    assert all(len(o) == 1 for o in owners.values()), f"each message on one server: {owners}"
    victim, survivor = servers
    lost = [m for m, o in owners.items() if o == [victim["name"]]][:4]
    kept = [m for m, o in owners.items() if o == [survivor["name"]]][:4]
    assert lost and kept, f"the messages did not spread over both servers: {owners}"

    kill(victim["pid"])
    results = post_all([(cluster.front, m) for m in lost + kept])
    # Every message is answered; the dead server's are computed again at the long delay (what it
    # held is gone), the survivor's come from the cache as before.
    for result, msg in zip(results, lost + kept):
        assert_answered(result, msg, LONG if msg in lost else SHORT)
    # twemproxy took the dead server out of the ring, so its messages were stored on the survivor.
    moved = [m for m in lost if mc_get(survivor["port"], m) == digest(m)]
    assert moved, "no message of the dead memcached was stored on the survivor"


def test_the_front_routes_around_a_killed_instance(cluster):
    live = cluster.live_instances()
    assert len(live) >= 2, "needs a second instance to route to"
    victim = live[0]
    kill(victim["pid"])
    status = cluster.status()
    assert status.returncode == 1, status.stdout + status.stderr
    assert f"{victim['name']} pid {victim['pid']} not running" in status.stdout, status.stdout

    # Right away, before the health checks notice: a refused connection goes to another instance.
    for _ in range(2 * len(live)):
        status, text = http_get(cluster.front, "/healthcheck")
        assert status == 200 and text.startswith("Request Count : "), (status, text)
    msgs = [fresh("cluster-failover") for _ in range(3)]
    for result, msg in zip(post_all([(cluster.front, m) for m in msgs]), msgs):
        assert_answered(result, msg, LONG)

    others = {i["name"] for i in live} - {victim["name"]}

    def marked_down():
        view = cluster.haproxy_status()
        return view[victim["name"]] == "DOWN" and all(view[n] == "UP" for n in others)
    assert wait_until(marked_down, 10), f"HAProxy's view: {cluster.haproxy_status()}"


def test_the_shutdown_word_through_the_front_ends_one_instance_only(cluster):
    live = cluster.live_instances()
    assert len(live) >= 2, "needs an instance to survive"
    # The instance that takes the word ends without answering; the front must not try the word
    # on the next instance.
    status, _, _ = post(cluster.front, SHUTDOWN_WORD)
    assert status == 502
    assert wait_until(lambda: any(not running(i["pid"]) for i in live), 5), "no instance ended"
    time.sleep(0.5)  # time enough for a wrongly retried word to end a second one
    ended = [i["name"] for i in live if not running(i["pid"])]
    assert len(ended) == 1, f"instances ended by one shutdown word: {ended}"
    status, text = http_get(cluster.front, "/healthcheck")
    assert status == 200 and text.startswith("Request Count : "), (status, text)


# Without a running cluster in the state directory, status says so and exits 3.
@pytest.mark.parametrize("where", ["an empty directory", "no directory", "the default directory"])
def test_status_exits_non_zero_when_nothing_runs(tmp_path, where):
    if where == "the default directory":
        # Under the user's own runtime directory, not a fixed path in /tmp.
        env = cluster_env(XDG_RUNTIME_DIR=str(tmp_path))
        expected_dir = tmp_path / "server_demo_hard"
    else:
        expected_dir = tmp_path / "state"
        if where == "an empty directory":
            expected_dir.mkdir(mode=0o700)
        env = cluster_env(CLUSTER_DIR=str(expected_dir))
    status = cluster_sh(env, "status")
    assert status.returncode == 3, status.stdout + status.stderr
    assert f"cluster: no cluster in {expected_dir}" in status.stdout, status.stdout


# A start that does not finish stops every daemon it launched and exits non-zero. The stand-in
# for the service either exits at once (a start that fails part-way) or never listens, so the
# start is still waiting for the instances when the signal comes.
@pytest.mark.parametrize("how", ["an instance that exits at once", "INT to its process group",
                                 "TERM to the script"])
def test_an_unfinished_start_leaves_nothing_running(tmp_path, how):
    state_dir = tmp_path / "state"
    signum = {"INT to its process group": signal.SIGINT,
              "TERM to the script": signal.SIGTERM}.get(how)
    server = fake_server(tmp_path, "exec sleep 120" if signum else "exit 1")
    env = cluster_env(CLUSTER_DIR=str(state_dir), SERVER_BIN=str(server),
                      CLUSTER_WAIT_SECONDS="60")
    output = tmp_path / "output.txt"
    with stopped_at_the_end(env, state_dir):
        with open(output, "wb") as out:
            # A session of its own, so that the group signal, like a Ctrl-C at a terminal,
            # reaches the script and whatever it runs in the foreground, and nothing else.
            # SIGINT as a terminal's shell leaves it, even when the tests themselves run in the
            # background, where it is inherited ignored.
            proc = subprocess.Popen([str(CLUSTER_SH), "start", "2", "1"], env=env, stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    start_new_session=True,
                                    preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            if signum:
                # Once the last instance has a PID file, the start waits for it to listen.
                assert wait_until((state_dir / "instance-1.pid").exists, 30), output.read_text()
                if signum == signal.SIGINT:
                    os.killpg(proc.pid, signum)
                else:
                    proc.send_signal(signum)
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        said = output.read_text()
        assert proc.returncode != 0, said
        pids = recorded_pids(state_dir)
        assert {"memcached-0", "twemproxy", "instance-0", "instance-1"} <= pids.keys(), (pids, said)
        left = {name: pid for name, pid in pids.items() if running(pid)}
        assert not left, f"still running after the unfinished start: {left}\n{said}"
        status = cluster_sh(env, "status")
        assert status.returncode == 3, status.stdout + status.stderr


# The configurations hold the secrets: start writes them only into a directory that is the
# user's alone, and does not quietly take over one that is not.
@pytest.mark.parametrize("whose", ["open to others", "another user's"])
def test_start_refuses_a_state_directory_that_is_not_private(tmp_path, whose):
    state_dir = tmp_path / "state"
    state_dir.mkdir(mode=0o700)
    if whose == "open to others":
        state_dir.chmod(0o755)
    elif os.geteuid() == 0:
        os.chown(state_dir, 65534, 65534)  # nobody
    else:
        pytest.skip("giving a directory to another user needs root")
    # Should start get past the check, its instances fail at once and it stops quickly.
    env = cluster_env(CLUSTER_DIR=str(state_dir), SERVER_BIN=str(fake_server(tmp_path, "exit 1")))
    with stopped_at_the_end(env, state_dir):
        started = cluster_sh(env, "start", "1", "1")
        assert started.returncode == 1, started.stdout + started.stderr
        assert f"cluster: {state_dir} " in started.stderr, started.stderr
        written = sorted(p.name for p in state_dir.iterdir())
        assert not written, f"start wrote into the refused directory: {written}"


def test_restart_without_a_cluster_starts_nothing(tmp_path):
    state_dir = tmp_path / "state"
    state_dir.mkdir(mode=0o700)
    env = cluster_env(CLUSTER_DIR=str(state_dir))
    restarted = cluster_sh(env, "restart")
    assert restarted.returncode == 1, restarted.stdout + restarted.stderr
    assert f"no finished start in {state_dir}" in restarted.stderr, restarted.stderr
    assert not list(state_dir.iterdir())


def test_a_restart_stops_at_an_instance_that_does_not_come_back(tmp_path):
    """A rolling restart never takes a second instance down while the first is not back: a binary
    that refuses the configuration leaves the instance running, one that does not come up leaves
    the rest as they were, and the next restart with a good binary starts what is down."""
    state_dir = tmp_path / "state"
    env = cluster_env(CLUSTER_DIR=str(state_dir))
    refuses = fake_server(tmp_path, "echo 'no such setting' >&2; exit 1", "refuses")
    fails = fake_server(tmp_path, '[ "$1" = --check ] && exit 0; exit 1', "fails_to_start")

    def state():
        return json.loads((state_dir / "state.json").read_text())

    def pids():
        return [i["pid"] for i in state()["instances"]]

    with stopped_at_the_end(env, state_dir):
        started = cluster_sh(env, "start", "2", "1")
        assert started.returncode == 0, started.stdout + started.stderr
        first = pids()

        restarted = cluster_sh({**env, "SERVER_BIN": str(refuses)}, "restart")
        assert restarted.returncode == 1, restarted.stdout + restarted.stderr
        assert "instance-0: " in restarted.stderr and "no such setting" in restarted.stderr, \
            restarted.stderr
        assert pids() == first and all(running(p) for p in first)

        restarted = cluster_sh({**env, "SERVER_BIN": str(fails)}, "restart", timeout=120)
        assert restarted.returncode == 1, restarted.stdout + restarted.stderr
        assert "restart stopped at instance-0" in restarted.stderr, restarted.stderr
        now = pids()
        assert now[1] == first[1] and running(first[1]), "the second instance was touched"
        assert not running(first[0]) and now[0] != first[0] and not running(now[0])
        status = cluster_sh(env, "status")
        assert status.returncode == 1, status.stdout + status.stderr

        restarted = cluster_sh(env, "restart", timeout=120)
        assert restarted.returncode == 0, restarted.stdout + restarted.stderr
        assert "instance-0 is not running: starting it" in restarted.stdout, restarted.stdout
        assert all(running(p) for p in pids()) and pids()[1] != first[1]
        status = cluster_sh(env, "status")
        assert status.returncode == 0, status.stdout + status.stderr
        assert http_get(port_of(state()["front"]), "/")[0] == 200
