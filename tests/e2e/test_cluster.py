"""The loopback cluster of deploy/cluster end to end: cluster.sh starts three instances behind
HAProxy and two memcached servers behind twemproxy, and the requests here go through the front,
HAProxy, as a client's would; the daemons behind it are reached directly only to look at them or to
break them.

One cluster serves the module and is always stopped at the end. The tests that break a piece come
last, in the order written (pytest keeps it, and so does each pytest-xdist worker), and every
test asks the cluster what still runs rather than assuming. Under `-n` the tests may be spread
over several workers, each then starting a cluster of its own; with `--dist loadgroup` they share
one."""

import concurrent.futures
import contextlib
import http.client
import json
import os
import shutil
import signal
import subprocess
import time
import urllib.parse
from pathlib import Path

import pytest

from conftest import DIGEST_KEY, ROOT, SANITIZER_MARKERS, SERVER_BIN, SHUTDOWN_WORD, free_port
from e2e_helpers import LONG, SHORT, TOLERANCE, digest, fresh, mc_get, post, post_all

pytestmark = pytest.mark.xdist_group("cluster")

CLUSTER_SH = ROOT / "deploy" / "cluster" / "cluster.sh"
INSTANCES, MEMCACHEDS = 3, 2
GAUGE = "server_demo_hard_requests_in_flight"
COMPUTING = "New connection coming...\n"  # an instance's output line for each message it computes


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
    """A started cluster: its state directory and what cluster.sh wrote into state.json."""

    def __init__(self, state_dir: Path, state: dict):
        self.dir, self.state = state_dir, state
        self.front = port_of(state["front"])
        self.instances = state["instances"]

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
    state_dir = tmp_path_factory.mktemp("cluster")
    # Nothing of the caller's own cluster settings: this cluster is the test's.
    env = {k: v for k, v in os.environ.items() if not k.startswith("CLUSTER_")}
    env.update(CLUSTER_DIR=str(state_dir), SERVER_BIN=str(SERVER_BIN),
               CLUSTER_DIGEST_KEY=DIGEST_KEY, CLUSTER_SHUTDOWN_WORD=SHUTDOWN_WORD)
    cluster = None
    try:
        started = subprocess.run([str(CLUSTER_SH), "start", str(INSTANCES), str(MEMCACHEDS)],
                                 env=env, capture_output=True, text=True, timeout=90)
        assert started.returncode == 0, \
            f"cluster.sh start failed:\n{started.stdout}{started.stderr}"
        cluster = Cluster(state_dir, json.loads((state_dir / "state.json").read_text()))
        assert started.stdout.splitlines()[-1] == cluster.state["front"], started.stdout
        assert (len(cluster.instances), len(cluster.state["memcached"])) == (INSTANCES, MEMCACHEDS)
        yield cluster
    finally:
        stopped = subprocess.run([str(CLUSTER_SH), "stop"], env=env, capture_output=True,
                                 text=True, timeout=90)
    assert stopped.returncode == 0, f"cluster.sh stop failed:\n{stopped.stdout}{stopped.stderr}"
    left = [pid for pid in cluster.pids() if running(pid)]
    assert not left, f"still running after cluster.sh stop: {left}"
    # A sanitizer build reports faults on standard error, which cluster.sh keeps with the output.
    for inst in cluster.instances:
        out = Path(inst["output"]).read_text(errors="replace")
        for marker in SANITIZER_MARKERS:
            assert marker not in out, f"sanitizer report from {inst['name']}:\n{out[-4000:]}"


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
    """A Prometheus of the test's own scraping the targets every second; yields its API port."""
    binary = shutil.which("prometheus")
    if binary is None:
        pytest.fail("prometheus is not installed (scripts/install-deps.sh installs it)")
    config = tmp_path / "prometheus.yml"
    config.write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\n"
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


def query(port: int, expr: str):
    status, text = http_get(port, "/api/v1/query?query=" + urllib.parse.quote(expr))
    assert status == 200, text
    reply = json.loads(text)
    assert reply["status"] == "success", reply
    return reply["data"]["result"]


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
