// The reference for make serve-bench: the same model behind Node's own http server, scored by
// the Node binding of the same runtime. POST /predict takes what mivela's API takes for a model
// with one input [batch, k] (JSON records, or columns, of k numbers) and answers
// {"<output>": [[...], ...]}; GET /health answers {"status":"ok"}. Listens on the loopback
// interface only.
//
//   node serve-peer.js <model> <port>
const http = require('node:http');
const ort = require('onnxruntime-node');

function rowsOf(body, width) {
  const parsed = JSON.parse(body);
  const columns = Array.isArray(parsed) ? null : Object.values(parsed);
  const rows = columns ? columns[0].length : parsed.length;
  const values = new Float32Array(rows * width);
  for (let i = 0; i < rows; i++) {
    const record = columns ? null : Object.values(parsed[i]);
    for (let j = 0; j < width; j++) values[i * width + j] = columns ? columns[j][i] : record[j];
  }
  return { rows, values };
}

async function main() {
  const [model, port] = process.argv.slice(2);
  const session = await ort.InferenceSession.create(model, { intraOpNumThreads: 1 });
  const [input] = session.inputNames;
  const width = 4;
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', async () => {
      res.setHeader('Content-Type', 'application/json');
      if (req.url === '/health') { res.end('{"status":"ok"}'); return; }
      try {
        const { rows, values } = rowsOf(Buffer.concat(chunks).toString('utf8'), width);
        const outputs = await session.run({ [input]: new ort.Tensor('float32', values, [rows, width]) });
        const answer = {};
        for (const [name, tensor] of Object.entries(outputs)) {
          const [n, k] = tensor.dims;
          answer[name] = Array.from({ length: n }, (_, i) => Array.from(tensor.data.subarray(i * k, (i + 1) * k)));
        }
        res.end(JSON.stringify(answer));
      } catch (error) {
        res.statusCode = 400;
        res.end(JSON.stringify({ error: '400 - Bad request', message: String(error) }));
      }
    });
  });
  server.listen(Number(port), '127.0.0.1', () => process.stdout.write('ready\n'));
}

main().catch((error) => {
  process.stderr.write(`serve-peer: ${error.stack}\n`);
  process.exit(1);
});
