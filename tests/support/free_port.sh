# shellcheck shell=bash
# Sourced by the test scripts. free_port prints a loopback port that is free now, from outside
# the kernel's range for ephemeral ports: any connection that the tests running meanwhile open
# may take a port of that range before the server that was given it (an emulator, seconds
# later) binds it.
free_port() {
  node -e '
    const net = require("net");
    const [low, high] = require("fs").readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8")
      .trim().split(/\s+/).map(Number);
    // Below 10000 are the services usual ports.
    const ranges = [[10000, low - 1], [high + 1, 65535]].filter(([first, last]) => last >= first);
    const size = ranges.reduce((total, [first, last]) => total + last - first + 1, 0);
    function pick() {
      let index = Math.floor(Math.random() * size);
      for (const [first, last] of ranges) {
        if (index <= last - first) return first + index;
        index -= last - first + 1;
      }
    }
    function attempt(left) {
      if (left === 0 || size === 0) {
        console.error("no free loopback port outside the ephemeral range");
        process.exit(1);
      }
      const server = net.createServer();
      server.once("error", () => attempt(left - 1));
      server.listen({port: pick(), host: "127.0.0.1", exclusive: true}, () => {
        console.log(server.address().port);
        server.close();
      });
    }
    attempt(100);'
}
