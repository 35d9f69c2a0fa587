"""A fleet of test appliances on this machine, and an Ansible controller
for it.

Each appliance is an sshd on its own loopback address, started in private
mount, UTS and PID namespaces where a scratch /etc (the sample appliance in
demo/etc, made whole so that every daemon checker accepts it) is bound over
/etc, with private /run, /var/lib and /root. Every SSH session, and so the
module's Python and the programs, sees that appliance's files. The build's
programs and the demo's stand-ins for systemctl and iniparse come first on
the sessions' PATH; the stand-ins log their calls to calls.log beside the
scratch /etc. Killing the namespace's first process (sshd) ends everything
started in it.
"""

import ctypes
import hashlib
import json
import os
import signal
import socket
import subprocess
import time

SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, **kwargs)


def die_with_parent():
    """In the child before exec: killed when the test ends, however it ends
    (a time-out's SIGKILL included), so that unshare's --kill-child ends the
    appliance too."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port(address):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def snapshot(etc):
    """Every file under an /etc tree: path to (mode, content); a link's
    content is its target."""
    files = {}
    for top, dirs, names in os.walk(etc):
        for name in names:
            path = os.path.join(top, name)
            if os.path.islink(path):
                content = os.readlink(path)
            else:
                with open(path, "rb") as f:
                    content = f.read()
            files[os.path.relpath(path, etc)] = (os.lstat(path).st_mode, content)
    return files


class Appliance:
    def __init__(self, root, name, address, source, bin_dir, authorized_key):
        self.root = root
        self.name = name
        self.address = address
        self.port = free_port(address)
        self.source = source
        self.path = "%s/bin:%s:%s" % (root, bin_dir, SYSTEM_PATH)
        self.authorized_key = authorized_key
        self.process = None
        self.pid = None

    @property
    def etc(self):
        return os.path.join(self.root, "etc")

    def make(self):
        """The sample appliance, made whole as the demo makes it, with what
        sshd needs besides: an open root account, a machine-id of its own
        and the daemon's configuration."""
        os.makedirs(self.root)
        run(["bash", os.path.join(self.source, "scripts", "sample-appliance"), self.root, self.name])
        self.write_shadow()
        with open(os.path.join(self.etc, "machine-id"), "w") as f:
            f.write(hashlib.md5(self.name.encode()).hexdigest() + "\n")
        self.write_sshd_config()

    def write_shadow(self):
        # sshd refuses a locked account, even to a key; root's entry is no
        # crypt hash, so no password opens it.
        path = os.path.join(self.etc, "shadow")
        with open(path, "w") as f:
            f.write("root:no-password-login:19000:0:99999:7:::\n")
        os.chmod(path, 0o640)

    def write_sshd_config(self):
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.host_key])
        lines = [
            "ListenAddress %s" % self.address,
            "Port %d" % self.port,
            "HostKey %s" % self.host_key,
            "PidFile %s/sshd.pid" % self.root,
            "AuthorizedKeysFile %s" % self.authorized_key,
            "PermitRootLogin prohibit-password",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "UsePAM no",
            # The key lives in the test's folder under /tmp.
            "StrictModes no",
            "UseDNS no",
            "Subsystem sftp internal-sftp",
            "SetEnv PATH=%s" % self.path,
        ]
        with open(os.path.join(self.root, "sshd_config"), "w") as f:
            f.write("\n".join(lines) + "\n")

    @property
    def host_key(self):
        return os.path.join(self.root, "ssh_host_ed25519_key")

    def known_hosts_line(self):
        with open(self.host_key + ".pub") as f:
            key = " ".join(f.read().split()[:2])
        return "[%s]:%d %s\n" % (self.address, self.port, key)

    def start(self):
        script = r"""
          d=$1
          mount -t tmpfs -o mode=0755 tmpfs /var/lib &&
          mkdir -p /var/lib/dbus /var/lib/nginx /var/lib/samba/private &&
          mount --bind "$d/dbus" /var/lib/dbus &&
          mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/sshd &&
          mount -t tmpfs -o mode=0700 tmpfs /root &&
          mount --bind "$d/etc" /etc && hostname "$2" && cd / &&
          exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /usr/sbin/sshd -D -e -f "$d/sshd_config"
        """
        log = open(os.path.join(self.root, "sshd.log"), "wb")
        self.process = subprocess.Popen(
            ["unshare", "--mount", "--uts", "--pid", "--fork", "--kill-child", "--mount-proc",
             "--propagation", "private", "--", "/bin/bash", "-c", script, "appliance",
             self.root, self.name],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, preexec_fn=die_with_parent)
        self.wait_listening()
        self.pid = self.namespace_pid()

    def wait_listening(self):
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("%s: sshd ended: %s" % (self.name, self.sshd_log()))
            try:
                with socket.create_connection((self.address, self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("%s: sshd does not listen: %s" % (self.name, self.sshd_log()))

    def namespace_pid(self):
        """sshd's pid as this machine sees it: the one child of unshare."""
        path = "/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)
        with open(path) as f:
            return int(f.read().split()[0])

    def sshd_log(self):
        with open(os.path.join(self.root, "sshd.log"), errors="replace") as f:
            return f.read()[-2000:]

    def stop(self):
        if self.process is None:
            return
        # unshare only waits for its child: sshd, the namespace's first
        # process, whose end ends every process of the namespace.
        if self.process.poll() is None and self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None

    def inside(self, argv, stdin=None):
        """argv run in the appliance's namespaces, as its sessions run."""
        return subprocess.run(
            ["nsenter", "-t", str(self.pid), "-m", "-u", "-p", "--", "env", "-i",
             "PATH=" + self.path, "/bin/sh", "-c", 'cd / && exec "$@"', "inside"] + argv,
            input=stdin, capture_output=True)

    def program_json(self, program, document, *flags):
        """A program's JSON result for document (bytes), run in the appliance."""
        done = self.inside([program, "--settings", "-", "--json"] + list(flags), stdin=document)
        try:
            return json.loads(done.stdout)
        except ValueError:
            raise RuntimeError("%s on %s printed no JSON (exit status %d): %s"
                               % (program, self.name, done.returncode, done.stderr.decode()))

    def snapshot(self):
        return snapshot(self.etc)

    def read(self, path):
        with open(os.path.join(self.etc, os.path.relpath(path, "/etc")), "rb") as f:
            return f.read()

    def calls(self):
        try:
            with open(os.path.join(self.root, "calls.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def clear_calls(self):
        open(os.path.join(self.root, "calls.log"), "w").close()


class Fleet:
    """Appliances nas1..nasN on 127.0.0.(first+i) and a controller."""

    def __init__(self, work, source, bin_dir, count=3, first=100):
        self.work = work
        self.source = source
        self.controller = os.path.join(work, "controller")
        os.makedirs(os.path.join(self.controller, "home"))
        self.key = os.path.join(self.controller, "id_ed25519")
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.key])
        self.appliances = [
            Appliance(os.path.join(work, "nas%d" % i), "nas%d" % i, "127.0.0.%d" % (first + i),
                      source, bin_dir, self.key + ".pub")
            for i in range(1, count + 1)]

    def __enter__(self):
        try:
            for a in self.appliances:
                a.make()
                a.start()
            self.write_controller()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        for a in self.appliances:
            a.stop()

    def by_name(self, name):
        return next(a for a in self.appliances if a.name == name)

    def write_controller(self):
        open(os.path.join(self.controller, "ansible.cfg"), "w").close()
        with open(os.path.join(self.controller, "known_hosts"), "w") as f:
            f.writelines(a.known_hosts_line() for a in self.appliances)
        lines = ["[appliances]"]
        lines += ["%s ansible_host=%s ansible_port=%d" % (a.name, a.address, a.port)
                  for a in self.appliances]
        lines += ["", "[appliances:vars]", "ansible_user=root",
                  "ansible_ssh_private_key_file=%s" % self.key,
                  "ansible_python_interpreter=/usr/bin/python3"]
        with open(os.path.join(self.controller, "hosts.ini"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.install_collection()

    def install_collection(self):
        built = os.path.join(self.controller, "built")
        run(["ansible-galaxy", "collection", "build", "--output-path", built,
             os.path.join(self.source, "ansible")], env=self.environment())
        tarball = os.path.join(built, os.listdir(built)[0])
        run(["ansible-galaxy", "collection", "install", "--offline", "-p",
             os.path.join(self.controller, "collections"), tarball], env=self.environment())

    @property
    def log_path(self):
        return os.path.join(self.controller, "ansible.log")

    def environment(self):
        c = self.controller
        # No user's or machine's ssh and Ansible configuration takes part.
        ssh_args = ("-F /dev/null -o ControlMaster=auto -o ControlPersist=60s -o StrictHostKeyChecking=yes "
                    "-o UserKnownHostsFile=%s/known_hosts" % c)
        return {
            "PATH": SYSTEM_PATH, "HOME": c + "/home", "LC_ALL": "C.UTF-8", "LANG": "C.UTF-8",
            "ANSIBLE_CONFIG": c + "/ansible.cfg",
            "ANSIBLE_INVENTORY": c + "/hosts.ini",
            "ANSIBLE_COLLECTIONS_PATH": c + "/collections",
            "ANSIBLE_LOG_PATH": self.log_path, "ANSIBLE_LOCAL_TEMP": c + "/tmp",
            "ANSIBLE_RETRY_FILES_ENABLED": "False", "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_SSH_ARGS": ssh_args, "ANSIBLE_SSH_CONTROL_PATH_DIR": c + "/cp",
            "ANSIBLE_HOST_KEY_CHECKING": "True",
        }

    def playbook(self, playbook, extra_vars, *options):
        """ansible-playbook with extra_vars (a dict, given in a file)."""
        path = os.path.join(self.controller, "vars.json")
        with open(path, "w") as f:
            json.dump(extra_vars, f)
        try:
            return subprocess.run(
                ["ansible-playbook", "-e", "@" + path] + list(options) + [playbook],
                env=self.environment(), stdin=subprocess.DEVNULL, capture_output=True,
                text=True, timeout=300)
        finally:
            os.remove(path)
