// The Node binding of the same runtime with its defaults (or the options given), scoring one
// of defaults.R's models on the same input as mivela: times batches of runs on request, so that
// the R side can interleave its own.
//
//   node defaults-peer.js <model> <input name> <dimensions as JSON> <options as JSON, {} for the defaults>
//
// The input holds sin(i / 7) for i = 1, 2, ..., as defaults.R's does. Each line "N" on stdin
// runs the model N times and answers with the wall-clock seconds per run; the first answer,
// "ready", comes after one warm-up run.
const ort = require('onnxruntime-node');
const readline = require('node:readline');

async function main() {
  const [model, name, dimsJson, optionsJson] = process.argv.slice(2);
  const session = await ort.InferenceSession.create(model, JSON.parse(optionsJson));
  const dims = JSON.parse(dimsJson);
  const size = dims.reduce((a, b) => a * b, 1);
  const values = new Float32Array(size);
  for (let i = 0; i < size; i++) values[i] = Math.sin((i + 1) / 7);
  const feeds = { [name]: new ort.Tensor('float32', values, dims) };
  await session.run(feeds);
  process.stdout.write('ready\n');
  for await (const line of readline.createInterface({ input: process.stdin })) {
    const calls = Number(line);
    const start = process.hrtime.bigint();
    for (let i = 0; i < calls; i++) await session.run(feeds);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    process.stdout.write(`${seconds / calls}\n`);
  }
}

main().catch((error) => {
  process.stderr.write(`defaults-peer: ${error.stack}\n`);
  process.exit(1);
});
