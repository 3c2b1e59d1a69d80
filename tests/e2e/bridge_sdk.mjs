// The bridge under the official MCP TypeScript SDK client: the client spawns the bridge over
// stdio, initializes it, lists the tools and calls tools against a host server of our own on
// 127.0.0.1, with the discovery files in a temporary folder.
//   node bridge_sdk.mjs <path of torvanel-mcp-bridge>
// For the Windows build under Wine the path is tests/e2e/windows-bridge, and
// TORVANEL_BRIDGE_APPDATA names the Wine prefix's roaming folder, whose Torvanel sub-folder
// then holds the discovery files.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

// Every wait below is bounded; this is the last resort.
const watchdog = setTimeout(() => {
  console.error("bridge e2e: timed out");
  process.exit(1);
}, 30000);
watchdog.unref();

let Client, StdioClientTransport, McpError;
try {
  ({ Client } = await import("@modelcontextprotocol/sdk/client/index.js"));
  ({ StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js"));
  ({ McpError } = await import("@modelcontextprotocol/sdk/types.js"));
} catch (e) {
  console.error("bridge e2e: the MCP SDK is not installed (run scripts/setup --deps):", e.message);
  process.exit(1);
}

const bridge = process.argv[2];
assert.ok(bridge, "usage: node bridge_sdk.mjs <bridge binary>");

const TOKEN = "e2e-token-4711";
const received = [];
const server = http.createServer((req, res) => {
  let body = "";
  req.setEncoding("utf8");
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    received.push({ method: req.method, url: req.url, headers: req.rawHeaders, body });
    if (req.headers.authorization !== `Bearer ${TOKEN}`) {
      res.writeHead(401).end("bad token");
    } else if (req.url === "/net/whois") {
      res.writeHead(404).end("nothing here");
    } else {
      res.writeHead(200, { "content-type": "application/json" }).end(`{"echo":${body}}`);
    }
  });
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const port = server.address().port;

const appdata = process.env.TORVANEL_BRIDGE_APPDATA;
const home = appdata || fs.mkdtempSync(path.join(os.tmpdir(), "bridge-e2e-"));
fs.rmSync(path.join(home, "Torvanel"), { recursive: true, force: true });
fs.mkdirSync(path.join(home, "Torvanel"));
fs.writeFileSync(path.join(home, "Torvanel", "mcp-port"), `${port}\n`);
fs.writeFileSync(path.join(home, "Torvanel", "mcp-token"), `${TOKEN}\n`);

const transport = new StdioClientTransport({
  command: bridge,
  args: [],
  env: { ...process.env, XDG_CONFIG_HOME: home },
  stderr: "pipe",
});
let stderr = "";
transport.stderr.on("data", (c) => (stderr += c));
const client = new Client({ name: "torvanel-e2e", version: "1.0.0" });

try {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "torvanel-mcp-bridge", version: "0.1.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });

  const { tools } = await client.listTools();
  assert.equal(tools.length, 31);
  assert.equal(tools[0].name, "list_sessions");
  assert.equal(tools[30].name, "git_log");
  for (const t of tools) assert.deepEqual(t.inputSchema, { type: "object", properties: {} });

  const result = await client.callTool({ name: "ping", arguments: { host: "127.0.0.1", count: 2 } });
  assert.deepEqual(result.content, [{ type: "text", text: '{"echo":{"count":2,"host":"127.0.0.1"}}' }]);
  assert.equal(received.length, 1);
  assert.equal(received[0].method, "POST");
  assert.equal(received[0].url, "/net/ping");
  const names = [];
  for (let i = 0; i < received[0].headers.length; i += 2) names.push(received[0].headers[i].toLowerCase());
  assert.deepEqual(names, ["host", "authorization", "content-type", "accept", "content-length"]);

  // Failures reach the client as JSON-RPC errors.
  await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), (e) => {
    assert.ok(e instanceof McpError);
    assert.equal(e.code, -32602);
    assert.match(e.message, /unknown tool: no_such_tool/);
    return true;
  });
  await assert.rejects(client.callTool({ name: "whois", arguments: {} }), (e) => {
    assert.equal(e.code, -32000);
    assert.match(e.message, /Torvanel returned HTTP 404 Not Found: nothing here/);
    return true;
  });

  await client.close();
  assert.match(stderr, /^torvanel-mcp-bridge v0\.1\.0 starting\n/);
  assert.match(stderr, new RegExp(`connected to Torvanel MCP server on port ${port}\n`));
  assert.ok(!stderr.includes(TOKEN), "the token reached stderr");
  console.log("bridge e2e: 1 passed, 0 failed");
} catch (e) {
  console.error("bridge e2e failed:", e);
  console.error("bridge stderr:\n" + stderr);
  process.exitCode = 1;
  await client.close().catch(() => {});
} finally {
  server.close();
  fs.rmSync(appdata ? path.join(home, "Torvanel") : home, { recursive: true, force: true });
}
