#!/usr/bin/python
# Copyright: 2026 zeq maintainers <maintainers@zeq-appliance.org>
# License: Apache-2.0
"""Apply one settings document to a zeq appliance through its programs."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: settings
short_description: Apply one settings document to a zeq storage appliance
version_added: 1.0.0
description:
  - Applies one settings document under C(/etc/xol/config/) with the
    configuration program that owns it, run on the target with C(--settings -)
    and C(--json). Both FTP programs own C(ftp.json), so both are previewed,
    then each whose preview changes something runs, C(zeq_ftp_cfg) first.
  - Every change is previewed first. The result is C(changed) exactly when
    the preview says a file's content or bits would change; otherwise no
    program runs for real, so a second identical play reports C(ok) and
    restarts nothing.
  - The programs install the document with the service files in one checked,
    all-or-nothing install; a refused or failed change leaves the old
    document and files.
  - In check mode the programs only preview, with the daemon's check, so a
    change the checker would refuse fails in check mode too. In diff mode
    the programs' own unified diffs are shown, one per file; files holding
    a secret are named, never shown.
  - The programs are found on the target's C(PATH) (C(/usr/sbin) on an
    appliance) and must run as root.
options:
  document:
    description:
      - The settings document to apply, by name. C(ftp) is C(ftp.json)
        (C(zeq_ftp_cfg) and C(zeq_sftp_cfg)), C(smb) C(smb.json)
        (C(zeq_samba_cfg)), C(webdev) C(webdev.json) (C(zeq_webdav_cfg)),
        C(routine) C(routine.json) (C(zeq_nginx_cfg)), C(rsync) C(rsync.json)
        (C(zeq_rsync_cfg)).
    type: str
    required: true
    choices: [ftp, smb, webdev, routine, rsync]
  settings:
    description:
      - The whole document as a dictionary, written as JSON. A missing key
        leaves its field zero or empty, as the programs read the document
        whole.
      - The meaning and range of every field is in the document's schema,
        C(/usr/share/zeq-cfg/schema/DOCUMENT.schema.json) on the appliance,
        and in the owning program's manual page.
      - Exactly one of C(settings) and C(content) is given.
    type: dict
  content:
    description:
      - The whole document as JSON text, installed byte for byte (unless
        C(rsync_password) is given, which rewrites it with the sealed
        password).
    type: str
  rsync_password:
    description:
      - For C(document=rsync) only, the password of the document's
        C(auth_users), in clear. It is sealed on the target with
        C(zeq_seal rsync/v1/password) (given on standard input, never on a
        command line) and put into the document's C(pwd) field, which the
        document must then not hold.
      - When the target's current C(pwd) already opens to this password, the
        current sealed value is kept, so an unchanged password is no change.
        The programs never show a password, so the module decides by
        two previews that hold the current and the new sealed value. When
        neither would change C(/etc/rsyncd.passwd), both open to the
        password that file holds, so they open to the same one.
    type: str
  require_check:
    description:
      - Pass C(--require-check), so that a change the daemon's checker could
        not judge (inconclusive or unavailable) fails instead of going on
        unchecked. Programs without a checker are never failed by it.
    type: bool
    default: true
  check:
    description:
      - Let the daemon's checker (C(sshd -t), C(nginx -t), C(testparm -s))
        judge the new files before they are installed. C(false) passes
        C(--no-check).
    type: bool
    default: true
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
notes:
  - The module changes files only. Restart or reload the service afterwards
    as the integration guide's table says (a handler that listens to this
    task's C(changed)).
  - The programs need root on the target (C(become) when the connection's
    user is not root).
seealso:
  - name: The integration guide
    description: How to call the programs, read their results and what to reload.
    link: https://zeq-appliance.org/zeq-cfg/doc/integration.md
author:
  - zeq maintainers (@zeq)
"""

EXAMPLES = r"""
- name: Samba settings of the fleet
  zeq.appliance.settings:
    document: smb
    settings: "{{ lookup('file', 'smb.json') | from_json }}"
  notify: reload smbd

- name: The FTP and SFTP ports
  zeq.appliance.settings:
    document: ftp
    settings:
      status: 1
      ftp_port: 2121
      sftp_status: 1
      sftp_port: 2222

- name: The rsync daemon with its password, sealed on each appliance
  zeq.appliance.settings:
    document: rsync
    settings:
      status: 1
      port: 873
      auth_users: backup
      user_name: rsyncd
      user_group: users
    rsync_password: "{{ vault_rsync_password }}"

- name: A document as it stands, without the daemon's check
  zeq.appliance.settings:
    document: routine
    content: "{{ lookup('file', 'routine.json') }}"
    check: false
"""

RETURN = r"""
results:
  description:
    - One JSON result per program run, in run order, as the program printed
      it with C(--json) (schema
      C(/usr/share/zeq-cfg/schema/result.schema.json)). In check mode, or
      when nothing would change, these are the previews.
  returned: always, unless the module failed before any program ran
  type: list
  elements: dict
  contains:
    program:
      description: The program's name.
      type: str
      sample: zeq_samba_cfg
    preview:
      description: C(true) for a preview, which changed nothing.
      type: bool
    ok:
      description: Whether the run succeeded (or would).
      type: bool
    changed:
      description: Whether the run changed (or would change) the content or bits of some file.
      type: bool
    check:
      description:
        - The daemon check, C(state) and C(checker). C(state) is C(passed),
          C(refused), C(inconclusive), C(skipped) (C(check=false)), C(none)
          (the program has no checker) or C(unavailable).
      type: dict
      sample: {"state": "passed", "checker": "/usr/bin/testparm -s"}
    items:
      description:
        - In install order, the files that change (C(kind) C(change) or
          C(create), C(path), and in diff mode C(diff) for a file holding no
          secret) and the commands with effects (C(kind) C(run), C(command)).
      type: list
      elements: dict
    warnings:
      description: Lines the run would otherwise have printed.
      type: list
      elements: str
    error:
      description: On a failure, C(class), C(message) and C(checker_output).
      type: dict
error_class:
  description:
    - On a failure, what to do about it. C(settings) the document is at
      fault; C(refused) the daemon's checker rejected the change (or could
      not judge it, with C(require_check)); C(busy) another writer held a
      lock, worth a retry; C(system) look at the machine; C(usage) the
      program refused its command line.
  returned: failure
  type: str
  sample: refused
checker_output:
  description: On a refusal, what the daemon's checker printed; else empty.
  returned: failure
  type: str
  sample: "nginx: [emerg] a duplicate default server for 0.0.0.0:8090"
program:
  description: On a failure, the program that failed.
  returned: failure
  type: str
  sample: zeq_nginx_cfg
"""

import json

from ansible.module_utils.basic import AnsibleModule

PROGRAMS = {
    "ftp": ["zeq_ftp_cfg", "zeq_sftp_cfg"],
    "smb": ["zeq_samba_cfg"],
    "webdev": ["zeq_webdav_cfg"],
    "routine": ["zeq_nginx_cfg"],
    "rsync": ["zeq_rsync_cfg"],
}
RSYNC_DOCUMENT = "/etc/xol/config/rsync.json"
RSYNC_SECRETS = "/etc/rsyncd.passwd"
PASSWORD_LABEL = "rsync/v1/password"


class ProgramFailed(Exception):
    """A program's run or preview failed; result is its JSON result."""

    def __init__(self, program, result, changed=False):
        super(ProgramFailed, self).__init__(program)
        self.program = program
        self.result = result
        self.changed = changed


class Appliance:
    """Runs the configuration programs on this machine."""

    def __init__(self, module):
        self.module = module
        params = module.params
        self.flags = []
        if params["require_check"]:
            self.flags.append("--require-check")
        if not params["check"]:
            self.flags.append("--no-check")

    def binary(self, name):
        return self.module.get_bin_path(name, required=True)

    def apply(self, program, document, preview):
        """One run of program with document; returns its JSON result."""
        mode = []
        if preview:
            mode = ["--diff"] if self.module._diff else ["--dry-run"]
        argv = [self.binary(program), "--settings", "-", "--json"] + mode + self.flags
        rc, out, err = self.module.run_command(argv, data=document, binary_data=True)
        result = self.parse(program, rc, out, err)
        if not result.get("ok"):
            raise ProgramFailed(program, result)
        return result

    def parse(self, program, rc, out, err):
        try:
            result = json.loads(out)
        except ValueError:
            result = None
        # No JSON, or a success the exit status denies: the program did not
        # run as it should (a usage error of another version, a crash).
        if not isinstance(result, dict) or (result.get("ok") and rc != 0):
            self.module.fail_json(
                msg="%s gave no JSON result of a run (exit status %d): %s"
                % (program, rc, err.strip()),
                program=program, error_class="system", checker_output="", rc=rc)
        return result

    def seal(self, password):
        rc, out, err = self.module.run_command(
            [self.binary("zeq_seal"), PASSWORD_LABEL], data=password, binary_data=True)
        if rc != 0:
            self.module.fail_json(msg="zeq_seal: %s" % err.strip(), program="zeq_seal",
                                  error_class="system", checker_output="")
        return out.strip()


def read_current_password():
    """The current rsync document's sealed password, or None."""
    try:
        with open(RSYNC_DOCUMENT, "rb") as f:
            current = json.loads(f.read().decode("utf-8"))
    except (IOError, OSError, ValueError):
        return None
    pwd = current.get("pwd") if isinstance(current, dict) else None
    return pwd if isinstance(pwd, str) and pwd else None


def changes_secrets(result):
    return any(item.get("path") == RSYNC_SECRETS for item in result.get("items", []))


def with_password(fields, sealed):
    document = dict(fields)
    document["pwd"] = sealed
    return (json.dumps(document, indent=2) + "\n").encode("utf-8")


def rsync_candidate(appliance, fields, password):
    """The rsync document and its preview, the current sealed value kept
    when it opens to password.

    Sealing is random, so a fresh value always changes the document. The
    programs never show a password, so the current value is compared through
    the secrets file they write from it: when neither the current nor the new
    value would change it, both open to the password it holds.
    """
    fresh = with_password(fields, appliance.seal(password))
    fresh_preview = appliance.apply("zeq_rsync_cfg", fresh, preview=True)
    current = read_current_password()
    if current is None or changes_secrets(fresh_preview):
        return fresh, [fresh_preview]
    kept = with_password(fields, current)
    try:
        kept_preview = appliance.apply("zeq_rsync_cfg", kept, preview=True)
    except ProgramFailed:
        # The current value does not open here (another machine's, say).
        return fresh, [fresh_preview]
    if changes_secrets(kept_preview):
        return fresh, [fresh_preview]
    return kept, [kept_preview]


def candidate_fields(module):
    """The document's fields as a dict, for a password to be added."""
    params = module.params
    fields = params["settings"]
    if fields is None:
        try:
            fields = json.loads(params["content"])
        except ValueError as e:
            module.fail_json(msg="content is not JSON: %s" % e, error_class="settings",
                             checker_output="")
    if not isinstance(fields, dict):
        module.fail_json(msg="the settings document is not an object", error_class="settings",
                         checker_output="")
    if "pwd" in fields:
        module.fail_json(msg="the document holds pwd, and rsync_password is given: give one",
                         error_class="settings", checker_output="")
    return fields


def candidate_document(module):
    params = module.params
    if params["settings"] is not None:
        return (json.dumps(params["settings"], indent=2) + "\n").encode("utf-8")
    return params["content"].encode("utf-8")


def preview_all(module, appliance):
    """The document to install and every owning program's preview."""
    params = module.params
    if params["rsync_password"] is not None:
        if params["document"] != "rsync":
            module.fail_json(msg="rsync_password is for document rsync only", error_class="usage",
                             checker_output="")
        return rsync_candidate(appliance, candidate_fields(module), params["rsync_password"])
    document = candidate_document(module)
    previews = [appliance.apply(p, document, preview=True) for p in PROGRAMS[params["document"]]]
    return document, previews


def file_diff(item):
    """One item in Ansible's diff display: the program's own diff, or a line
    naming a secret file or a command."""
    if item["kind"] == "run":
        return {"prepared": "run %s\n" % " ".join(item["command"])}
    if "diff" in item:
        return {"prepared": item["diff"]}
    return {"prepared": "%s %s (holds a secret: not shown)\n" % (item["kind"], item["path"])}


def diffs(previews):
    return [file_diff(item) for result in previews for item in result["items"]]


def run_changed(appliance, document, previews):
    """Runs each program whose preview changes something, in order."""
    results = []
    for preview in previews:
        if not preview["changed"]:
            results.append(preview)
            continue
        try:
            results.append(appliance.apply(preview["program"], document, preview=False))
        except ProgramFailed as e:
            # An earlier program of the document has installed its files.
            e.changed = any(r["changed"] and not r["preview"] for r in results)
            raise
    return results


def fail(module, failure, results):
    error = failure.result.get("error", {})
    module.fail_json(
        msg=error.get("message", "%s failed" % failure.program),
        changed=failure.changed, program=failure.program,
        error_class=error.get("class", "system"),
        checker_output=error.get("checker_output", ""),
        results=results + [failure.result])


def main():
    module = AnsibleModule(
        argument_spec=dict(
            document=dict(type="str", required=True, choices=sorted(PROGRAMS)),
            settings=dict(type="dict"),
            content=dict(type="str"),
            rsync_password=dict(type="str", no_log=True),
            require_check=dict(type="bool", default=True),
            check=dict(type="bool", default=True),
        ),
        mutually_exclusive=[("settings", "content")],
        required_one_of=[("settings", "content")],
        supports_check_mode=True,
    )
    appliance = Appliance(module)
    try:
        document, previews = preview_all(module, appliance)
    except ProgramFailed as e:
        fail(module, e, [])
    changed = any(p["changed"] for p in previews)
    output = dict(changed=changed, results=previews)
    if module._diff:
        output["diff"] = diffs(previews)
    if changed and not module.check_mode:
        try:
            output["results"] = run_changed(appliance, document, previews)
        except ProgramFailed as e:
            fail(module, e, previews)
    module.exit_json(**output)


if __name__ == "__main__":
    main()
