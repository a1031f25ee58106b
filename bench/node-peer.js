// The Node binding of the same runtime, scoring the same model and input as mivela in
// conv.R (and defaults.R): times batches of runs on request, so that the R side can interleave
// its own.
//
//   node node-peer.js <model> <options as JSON, {} for the binding's defaults> [<dimensions as JSON>]
//
// The input is the model's first, of the dimensions given (conv.R's image, 1 x 3 x 224 x 224,
// by default).
//
// Each line "N" on stdin runs the model N times and answers with the wall-clock seconds per
// run and the process's CPU seconds per run (all its threads); the first answer comes after one
// warm-up run.
const ort = require('onnxruntime-node');
const readline = require('node:readline');

async function main() {
  const [model, optionsJson, dimsJson] = process.argv.slice(2);
  const session = await ort.InferenceSession.create(model, JSON.parse(optionsJson));
  const [name] = session.inputNames;
  const dims = dimsJson ? JSON.parse(dimsJson) : [1, 3, 224, 224];
  const size = dims.reduce((a, b) => a * b, 1);
  const values = new Float32Array(size);
  // The values conv.R sends: ((i %% 1000) - 500) / 250 for i = 0, 1, ...
  for (let i = 0; i < size; i++) values[i] = ((i % 1000) - 500) / 250;
  const feeds = { [name]: new ort.Tensor('float32', values, dims) };
  await session.run(feeds);
  process.stdout.write('ready\n');
  for await (const line of readline.createInterface({ input: process.stdin })) {
    const calls = Number(line);
    const start = process.hrtime.bigint();
    const cpuStart = process.cpuUsage();
    for (let i = 0; i < calls; i++) await session.run(feeds);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    const cpu = process.cpuUsage(cpuStart);
    process.stdout.write(`${seconds / calls} ${(cpu.user + cpu.system) / 1e6 / calls}\n`);
  }
}

main().catch((error) => {
  process.stderr.write(`node-peer: ${error.stack}\n`);
  process.exit(1);
});
