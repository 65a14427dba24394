// An independent MCP client drives `zolmer mcp` over standard input and output: it connects,
// lists the tools and calls one, checking every answer against the SDK's own schemas.
// Usage: node sdk_peer.mjs ZOLMER_BINARY CONTROL_PLANE_URL TOKEN
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [binary, url, token] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: binary,
  args: ["mcp", "-url", url, "-token", token],
  env: { PATH: process.env.PATH ?? "", HOME: process.env.HOME ?? "/nonexistent" },
  stderr: "inherit",
});
const client = new Client({ name: "zolmer-test-peer", version: "1.0.0" });
await client.connect(transport);

const info = client.getServerVersion();
const tools = (await client.listTools()).tools;
const result = await client.callTool({ name: "zolmer_account", arguments: {} });
const failed = await client.callTool({ name: "zolmer_read_inbox", arguments: { inbox_id: "" } });
console.log(
  JSON.stringify({
    server: info,
    instructions: client.getInstructions()?.length ?? 0,
    tools: tools.map((t) => t.name),
    account: result.content.map((c) => c.text),
    accountError: result.isError ?? false,
    failed: failed.content.map((c) => c.text),
    failedError: failed.isError ?? false,
  }),
);
await client.close();
