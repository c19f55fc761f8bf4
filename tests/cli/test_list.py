"""hvx list: board servers found by a version exchange, against two
simulators on loopback; subnet and port checks."""

import socket

from clitest import Sim, SimTestCase, dead_target, hvx


class ListTest(SimTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.other = Sim()

    @classmethod
    def tearDownClass(cls):
        cls.other.stop()
        super().tearDownClass()

    def test_two_servers_answer_and_a_dead_port_does_not(self):
        dead = int(dead_target().rsplit(":", 1)[1])
        ports = sorted([self.sim.port, self.other.port, dead])
        r = hvx("list", "--subnet", "127.0.0.1/32", "--port", ",".join(map(str, ports)))
        self.assertEqual(r.rc, 0, r)
        lines = r.out.splitlines()
        expected = sorted([self.sim.port, self.other.port])
        self.assertEqual([l.split()[0] for l in lines], ["127.0.0.1:%d" % p for p in expected])
        version = hvx("info", "--json", target=self.target).out.split('"server_version": "')[1].split('"')[0]
        for l in lines:
            self.assertEqual(l.split()[1:], ["server", version])

    def test_json_and_default_subnet_from_target(self):
        r = hvx("list", "--port", str(self.other.port), "--json", target="127.0.0.1")
        self.assertEqual(r.rc, 0, r)
        self.assertIn('"target": "127.0.0.1:%d"' % self.other.port, r.out)

    def test_silent_listener_is_bounded_by_the_timeout(self):
        # A server that accepts and never answers is not a board server.
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(4)
        self.addCleanup(s.close)
        r = hvx("list", "--subnet", "127.0.0.1", "--port", str(s.getsockname()[1]), "--timeout", "200", timeout=20)
        self.assert_fails(1, r, "no board server answered")

    def test_refused_arguments(self):
        for args, needle in [
            (["--subnet", "127.0.0.0/15"], "larger than /16"),
            (["--subnet", "127.0.0.300/32"], "not an IPv4 address"),
            (["--subnet", "127.0.0.1/33"], "out of range"),
            (["--port", "0"], "--port"),
            (["--port", "70000"], "--port"),
            (["--port", "9-3"], "descending range"),
        ]:
            with self.subTest(args):
                self.assert_fails(2, hvx("list", *args), needle)
