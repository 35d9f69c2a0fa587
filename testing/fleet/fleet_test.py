"""A settings change rolled out with ansible-playbook and the collection's
module to three test appliances on this machine (fleet.py).

    fleet_test.py SOURCE_DIR BIN_DIR

As root. Prints one line per check and "N passed, N failed" last; exit
status 1 when a check failed.
"""

import copy
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import fleet

PLAYS = os.path.dirname(os.path.abspath(__file__))
RESULT_LINE = re.compile(r"^(ok|changed|fatal|skipping): \[(\w+)\]", re.M)
FATAL = re.compile(r"^fatal: \[(\w+)\]: FAILED! => (\{.*\})$", re.M)
RECAP = re.compile(r"^(\w+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", re.M)
NGINX_SECTION = re.compile(r"^run iniparse ", re.M)


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def that(self, condition, what, detail=""):
        if condition:
            self.passed += 1
            print("PASS " + what)
        else:
            self.failed += 1
            print("FAIL " + what + ("\n     " + detail.replace("\n", "\n     ") if detail else ""))
        return condition


def recap(output):
    """host -> (ok, changed, unreachable, failed) from the play recap."""
    return {m[0]: tuple(int(n) for n in m[1:]) for m in RECAP.findall(output)}


def fatal_results(output):
    return {host: json.loads(result) for host, result in FATAL.findall(output)}


def host_blocks(output):
    """host -> what the default callback printed for it before its result
    line in the one task: its diff."""
    blocks, start = {}, output.find("TASK [")
    for m in RESULT_LINE.finditer(output):
        blocks[m.group(2)] = output[start:m.start()]
        start = m.end()
    return blocks


def shows_in_order(block, parts):
    at = 0
    for part in parts:
        at = block.find(part, at)
        if at < 0:
            return False
        at += len(part)
    return True


def patched(files, diffs, work):
    """The contents of an /etc snapshot with a preview's diffs applied by
    patch -p1 from its root, as the integration guide says they apply."""
    root = tempfile.mkdtemp(dir=work)
    for path, (mode, content) in files.items():
        target = os.path.join(root, "etc", path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if isinstance(content, str):
            os.symlink(content, target)
        else:
            with open(target, "wb") as f:
                f.write(content)
    for diff in diffs:
        subprocess.run(["patch", "-s", "-p1", "-d", root], input=diff.encode(), check=True)
    return contents(fleet.snapshot(os.path.join(root, "etc")))


def contents(files):
    return {path: content for path, (mode, content) in files.items()}


def effect_calls(appliance):
    return [c for c in appliance.calls() if c.startswith(("ran: systemctl", "ran: iniparse"))]


class FleetTest:
    def __init__(self, fleet_, work, source):
        self.fleet = fleet_
        self.work = work
        self.source = source
        self.check = Checks()
        with open(os.path.join(source, "demo/etc/xol/config/routine.json")) as f:
            self.routine = json.load(f)
        with open(os.path.join(source, "demo/etc/xol/config/rsync.json")) as f:
            self.rsync = {k: v for k, v in json.load(f).items() if k != "pwd"}

    def routine_with(self, **fields):
        doc = copy.deepcopy(self.routine)
        doc.update(fields)
        return doc

    def play(self, playbook, document, settings, *options, **extra):
        extra.update(document=document, settings=settings)
        return self.fleet.playbook(os.path.join(PLAYS, playbook), extra, *options)

    def snapshots(self):
        return {a.name: a.snapshot() for a in self.fleet.appliances}

    def unchanged_since(self, before, names=None):
        names = names or [a.name for a in self.fleet.appliances]
        return [n for n in names if self.fleet.by_name(n).snapshot() != before[n]]

    # --- the appliances as a fleet operator finds them: each its own name,
    # and nas2 a hand-made server of its own in conf.d
    def set_up(self):
        for a in self.fleet.appliances:
            doc = self.routine_with(http_server_name="%s's NAS" % a.name)
            doc = (json.dumps(doc, indent=2) + "\n").encode()
            result = a.program_json("zeq_nginx_cfg", doc, "--require-check")
            assert result["ok"] and result["check"]["state"] == "passed", result
            sealed = a.inside(["zeq_seal", "rsync/v1/password"], stdin=b"first-password")
            doc = dict(self.rsync, pwd=sealed.stdout.decode().strip())
            assert a.program_json("zeq_rsync_cfg", json.dumps(doc).encode())["ok"]
        legacy = os.path.join(self.fleet.by_name("nas2").etc, "nginx/conf.d/legacy.conf")
        with open(legacy, "w") as f:
            f.write("server {\n\tlisten 8090 default_server;\n\troot /srv/legacy;\n}\n")

    def check_mode_shows_the_programs_diffs(self):
        change = self.routine_with(http_port=8081, http_server_name="Fleet NAS")
        document = (json.dumps(change, indent=2) + "\n").encode()
        previews = {a.name: a.program_json("zeq_nginx_cfg", document, "--diff", "--require-check")
                    for a in self.fleet.appliances}
        before = self.snapshots()
        for a in self.fleet.appliances:
            a.clear_calls()
        done = self.play("apply.yml", "routine", change, "--check", "--diff")
        c = self.check
        c.that(done.returncode == 0, "check mode: the play succeeds", done.stdout + done.stderr)
        counts = recap(done.stdout)
        c.that(all(counts.get(a.name, (0, 0))[1] == 1 for a in self.fleet.appliances),
               "check mode: every host would change", str(counts))
        blocks = host_blocks(done.stdout)
        for a in self.fleet.appliances:
            items = previews[a.name]["items"]
            shown = [i["diff"] for i in items if "diff" in i]
            others = ["%s's NAS" % o.name for o in self.fleet.appliances if o is not a]
            block = blocks.get(a.name, "")
            c.that(len(shown) >= 4 and shows_in_order(block, shown) and
                   "run iniparse -a -f /etc/ch.ini -s web -k local_port -v 8081" in block and
                   "-more_set_headers 'Server:%s\\'s NAS';" % a.name in block and
                   not any(o in block for o in others),
                   "check mode: %s shows its own preview's diffs, file by file" % a.name, block)
        c.that(not self.unchanged_since(before), "check mode: no file changed on any host",
               str(self.unchanged_since(before)))
        c.that(not any(effect_calls(a) for a in self.fleet.appliances),
               "check mode: no command with effects ran on any host")
        return change, previews, before

    def real_run_then_same_run(self, change, previews, before):
        c = self.check
        done = self.play("apply.yml", "routine", change, "--diff")
        counts = recap(done.stdout)
        c.that(done.returncode == 0 and
               all(counts.get(a.name, (0, 0))[1] == 1 for a in self.fleet.appliances),
               "real run: every host changed", done.stdout[-3000:] + done.stderr)
        for a in self.fleet.appliances:
            diffs = [i["diff"] for i in previews[a.name]["items"] if "diff" in i]
            expected = patched(before[a.name], diffs, self.work)
            now = contents(a.snapshot())
            # ch.ini is the preview's iniparse item's to change, not a diff's.
            ini = now.pop("ch.ini")
            expected.pop("ch.ini")
            c.that(b"local_port = 8081" in ini, "real run: %s's iniparse set the port" % a.name)
            c.that(expected == now, "real run: %s's files are its preview's" % a.name,
                   str(sorted(p for p in set(now) | set(expected)
                              if now.get(p) != expected.get(p))))
            c.that(any("iniparse" in call for call in effect_calls(a)),
                   "real run: %s ran the nginx program's iniparse" % a.name)
        after = self.snapshots()
        for a in self.fleet.appliances:
            a.clear_calls()
        again = self.play("apply.yml", "routine", change, "--diff")
        counts = recap(again.stdout)
        c.that(again.returncode == 0 and
               all(counts.get(a.name) == (1, 0, 0, 0) for a in self.fleet.appliances),
               "the same play again: ok, changed=0 on every host", again.stdout[-3000:])
        c.that(not self.unchanged_since(after) and
               not any(effect_calls(a) for a in self.fleet.appliances),
               "the same play again: no file changed, no command with effects ran")

    def refused_host_stops_the_rollout(self):
        c = self.check
        change = self.routine_with(http_port=8090, http_server_name="Fleet NAS")
        before = self.snapshots()
        checked = self.play("apply.yml", "routine", change, "--check")
        fatal = fatal_results(checked.stdout)
        counts = recap(checked.stdout)
        c.that(set(fatal) == {"nas2"} and fatal["nas2"].get("error_class") == "refused" and
               counts.get("nas1", (0, 0))[1] == 1 and counts.get("nas3", (0, 0))[1] == 1,
               "check mode: the host whose checker refuses fails there, the others would change",
               checked.stdout[-3000:])
        c.that(not self.unchanged_since(before), "check mode: the refused change changed nothing")
        done = self.play("rollout.yml", "routine", change)
        fatal = fatal_results(done.stdout)
        refused = fatal.get("nas2", {})
        c.that(done.returncode != 0 and set(fatal) == {"nas2"} and
               refused.get("error_class") == "refused" and
               "duplicate default server" in refused.get("checker_output", "") and
               "nginx -t" in refused.get("msg", ""),
               "rollout: nas2 fails with class refused, the checker's words in it",
               done.stdout[-3000:])
        nas1 = json.loads(self.fleet.by_name("nas1").read("/etc/xol/config/routine.json"))
        c.that(nas1.get("http_port") == 8090, "rollout: nas1, before it, took the change")
        c.that(not self.unchanged_since(before, ["nas2", "nas3"]),
               "rollout: nas2's document and files are unchanged, and it stopped before nas3",
               str(self.unchanged_since(before, ["nas2", "nas3"])))
        c.that("TASK [The settings document]" in done.stdout and "nas3" not in done.stdout,
               "rollout: the play never reached nas3")

    def bad_document_fails_everywhere(self):
        c = self.check
        before = self.snapshots()
        done = self.play("apply.yml", "routine", self.routine_with(http_port="eighty"))
        fatal = fatal_results(done.stdout)
        names = {a.name for a in self.fleet.appliances}
        c.that(done.returncode != 0 and set(fatal) == names and
               all(r.get("error_class") == "settings" and "http_port" in r.get("msg", "")
                   for r in fatal.values()),
               "a bad document: every host fails with class settings", done.stdout[-3000:])
        c.that(not self.unchanged_since(before), "a bad document: nothing changed")

    def rsync_password_stays_secret(self):
        c = self.check
        settings = dict(self.rsync, auth_users="fleet")
        password = "Fleet-Pass-7c1d9e"
        self.fleet_log_cleared()
        first = self.play("apply.yml", "rsync", settings, "-vvv", rsync_password=password)
        counts = recap(first.stdout)
        c.that(first.returncode == 0 and
               all(counts.get(a.name, (0, 0))[1] == 1 for a in self.fleet.appliances),
               "rsync password: the first play changes every host", first.stdout[-3000:])
        for a in self.fleet.appliances:
            sealed = json.loads(a.read("/etc/xol/config/rsync.json"))["pwd"]
            c.that(a.read("/etc/rsyncd.passwd").strip() == ("fleet:" + password).encode() and
                   sealed.startswith("AGCM1:") and password not in sealed,
                   "rsync password: %s's secrets file holds it, its document the sealed value"
                   % a.name)
        documents = {a.name: a.read("/etc/xol/config/rsync.json") for a in self.fleet.appliances}
        again = self.play("apply.yml", "rsync", settings, "-vvv", rsync_password=password)
        counts = recap(again.stdout)
        c.that(again.returncode == 0 and
               all(counts.get(a.name) == (1, 0, 0, 0) for a in self.fleet.appliances) and
               all(a.read("/etc/xol/config/rsync.json") == documents[a.name]
                   for a in self.fleet.appliances),
               "rsync password: the same password again is ok, the sealed value kept",
               again.stdout[-3000:])
        other = self.play("apply.yml", "rsync", settings, rsync_password=password + "-2")
        counts = recap(other.stdout)
        c.that(all(counts.get(a.name, (0, 0))[1] == 1 for a in self.fleet.appliances) and
               all(a.read("/etc/rsyncd.passwd").strip().endswith(b"-2")
                   for a in self.fleet.appliances),
               "rsync password: another password changes every host", other.stdout[-3000:])
        with open(self.fleet.log_path, errors="replace") as f:
            log = f.read()
        outputs = first.stdout + first.stderr + again.stdout + again.stderr + other.stdout + \
            other.stderr
        c.that(len(log) > 1000 and password not in log and password not in outputs,
               "rsync password: never in Ansible's output (-vvv) or log")

    def ftp_runs_both_programs(self):
        c = self.check
        with open(os.path.join(self.source, "demo/etc/xol/config/ftp.json")) as f:
            change = dict(json.load(f), ftp_port=2122, sftp_port=2223)
        before = self.snapshots()
        done = self.play("apply.yml", "ftp", change, "--diff")
        counts = recap(done.stdout)
        c.that(done.returncode == 0 and
               all(counts.get(a.name, (0, 0))[1] == 1 for a in self.fleet.appliances),
               "ftp.json: every host changed", done.stdout[-3000:] + done.stderr)
        document = (json.dumps(change, indent=2) + "\n").encode()
        for a in self.fleet.appliances:
            ftp = a.read("/etc/smbftpd/smbftpd.conf").decode()
            sftp = a.read("/etc/ssh/sftpd_config").decode()
            left = [a.program_json(p, document, "--dry-run")["items"]
                    for p in ("zeq_ftp_cfg", "zeq_sftp_cfg")]
            c.that(re.search(r"^Port\s+2122$", ftp, re.M) and
                   re.search(r"^Port\s+2223$", sftp, re.M) and left == [[], []] and
                   a.snapshot() != before[a.name],
                   "ftp.json: %s's FTP and SFTP programs both applied it" % a.name,
                   str(left))

    def fleet_log_cleared(self):
        open(self.fleet.log_path, "w").close()

    def run(self):
        self.set_up()
        change, previews, before = self.check_mode_shows_the_programs_diffs()
        self.real_run_then_same_run(change, previews, before)
        self.refused_host_stops_the_rollout()
        self.bad_document_fails_everywhere()
        self.ftp_runs_both_programs()
        self.rsync_password_stays_secret()
        return self.check


def main():
    source, bin_dir = (os.path.abspath(p) for p in sys.argv[1:3])
    if os.geteuid() != 0:
        print("fleet_test: needs root (namespaces, sshd)", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="zeq-fleet-")
    try:
        with fleet.Fleet(work, source, bin_dir) as f:
            check = FleetTest(f, work, source).run()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (check.passed, check.failed))
    return 1 if check.failed or not check.passed else 0


if __name__ == "__main__":
    sys.exit(main())
