# SPDX-License-Identifier: GPL-3.0-or-later
"""The installer's device actions on a private server: listing and revoking devices while the
others stay connected (installer_lab.py has the server)."""
from installer_lab import *  # noqa: F401,F403 (the lab, its helpers and the answers' texts)


class Devices(InstallerTest):
    def action(self, **request):
        return self.install(encode(request))

    def test_list_and_revoke_while_the_others_stay_connected(self):
        first, second = Client(), Client()
        first_result = self.fresh_server_install(first)[1][-1]
        second_result = self.install(second.request())[1][-1]
        c1, c2 = self.add_overlay_peer(), self.add_overlay_peer()
        self.connect(c1, first, first_result)
        self.connect(c2, second, second_result)

        status, objs = self.action(action="clients")
        self.assertEqual(status, 0, objs)
        [listing] = objs
        self.assertEqual([(c["id"], c["address"]) for c in listing["clients"]],
                         [(first.id, "10.89.0.2"), (second.id, "10.89.0.3")])
        for entry in listing["clients"]:
            self.assertEqual(sorted(entry), ["address", "handshake", "id", "rx", "tx"])
            self.assertGreater(entry["handshake"], 0)
            self.assertGreater(entry["rx"], 0)
        kept = self.handshakes()[second.public]

        # The other device's transfer runs byte-checked through its tunnel across the revocation.
        transfer = os.path.join(sandbox.SOURCE_ROOT, "tests", "e2e", "transfer.py")
        server = subprocess.Popen(self.inet.argv([PYTHON, transfer, "serve", "8080"]),
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        self.assertEqual(server.stdout.readline().strip(), "ready")
        stream = subprocess.Popen(c2.argv([PYTHON, transfer, "stream", "10.200.0.2", "8080"]),
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(stream.stdout.close)
        self.addCleanup(stream.wait)
        self.addCleanup(stream.kill)

        def streamed():
            line = stream.stdout.readline()
            self.assertTrue(line.startswith("bytes "), line)
            return int(line.split()[1])

        streamed()
        self.assertEqual(self.action(action="revoke", id=first.id), (0, [{"revoked": first.id}]))
        at_revoke = streamed()
        while streamed() < at_revoke + 512 * 1024:
            pass
        stream.terminate()
        last = stream.stdout.read().strip().splitlines()[-1]
        self.assertTrue(last.startswith("ok "), last)
        self.assertEqual(stream.wait(), 0)
        self.assertEqual(self.server_peers(), {second.public})
        self.assertEqual(list(self.state()["peers"]), [second.id])
        self.assertEqual(self.state()["revoked"][first.id]["public"], first.public)
        with open("/etc/wireguard/quorvals.conf", encoding="utf-8") as f:
            self.assertNotIn(first.public, f.read())
        self.assertEqual(self.handshakes()[second.public], kept, "the other session stays")
        # The revoked device's tunnel stops; the other one's goes on.
        ping = subprocess.run(c1.argv(["ping", "-c", "2", "-W", "2", "10.89.0.1"]),
                              stdout=subprocess.DEVNULL)
        self.assertNotEqual(ping.returncode, 0)
        inet = self.listener(self.inet, ["10.200.0.2:7000"])
        sandbox.send(c2, "10.89.0.3", "10.200.0.2", 7000, "still-here")
        inet.wait_for("still-here")

        # Installing again with the revoked keys, under its id or another, keeps it out.
        self.assert_error(self.install(first.request()), REVOKED)
        self.assert_error(self.install(first.request(id=secrets.token_hex(16))), REVOKED)
        self.assertEqual(self.server_peers(), {second.public})
        # Its address is free again.
        self.assert_result(self.install(Client().request()), "10.89.0.2/32")

        self.assert_error(self.action(action="revoke", id=first.id), UNKNOWN_DEVICE)
        self.assert_error(self.action(action="revoke", id="x" * 32),
                          "Неверный идентификатор клиента.")
        self.assert_error(self.action(action="reboot"), GENERAL)

    def test_a_failed_revocation_changes_nothing(self):
        first, second = Client(), Client()
        self.fresh_server_install(first)
        self.install(second.request())
        files = ["/etc/quorval/server.json", "/etc/wireguard/quorvals.conf"]
        before = self.snapshot(files)
        # The peer leaves the interface, then the run fails: everything goes back.
        self.patch_installer('    run(["wg", "set", WG_INTERFACE, "peer", check_key(public), "remove"])\n',
                             '    run(["wg", "set", WG_INTERFACE, "peer", check_key(public), "remove"])\n'
                             '    if os.environ.pop("BREAK", None):\n'
                             '        raise InstallError("broken")\n')
        status, objs = self.install(encode({"action": "revoke", "id": first.id}),
                                    extra_env={"BREAK": "1"})
        self.assertEqual((status, objs), (1, [{"error": "broken"}]))
        self.assertEqual(self.snapshot(files), before)
        self.assertEqual(self.server_peers(), {first.public, second.public})

    def test_without_a_server_set_up_the_list_is_empty(self):
        self.assertEqual(self.action(action="clients"), (0, [{"clients": []}]))
        self.assert_error(self.action(action="revoke", id="a" * 32), UNKNOWN_DEVICE)


if __name__ == "__main__":
    sandbox.main_in_private_mounts()
