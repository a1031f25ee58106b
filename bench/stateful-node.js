// The Node binding of the same runtime streaming the voice-activity model of stateful.R: the
// state each run returns is the next run's input, as a Tensor, never leaving the runtime. Times
// batches of runs on request, so that the R side can interleave its own.
//
//   node stateful-node.js <model>
//
// Each line "N" on stdin runs N steps and answers with the wall-clock seconds per step; the
// first answer comes after one warm-up step.
const ort = require('onnxruntime-node');
const readline = require('node:readline');

async function main() {
  const [model] = process.argv.slice(2);
  // The options of RSession$from_path(), which stateful.R uses.
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: 1, graphOptimizationLevel: 'basic', enableCpuMemArena: false, executionMode: 'sequential',
  });
  const audio = new Float32Array(576);
  // The chunk stateful.R sends: ((i %% 1000) - 500) / 250 for i = 0, 1, ...
  for (let i = 0; i < audio.length; i++) audio[i] = ((i % 1000) - 500) / 250;
  const feeds = {
    input: new ort.Tensor('float32', audio, [1, 576]),
    state: new ort.Tensor('float32', new Float32Array(2 * 128), [2, 1, 128]),
    sr: new ort.Tensor('int64', BigInt64Array.from([16000n]), []),
  };
  const step = async () => {
    const out = await session.run(feeds);
    feeds.state = out.stateN;
    return out.output.data[0];
  };
  await step();
  process.stdout.write('ready\n');
  for await (const line of readline.createInterface({ input: process.stdin })) {
    const calls = Number(line);
    const start = process.hrtime.bigint();
    for (let i = 0; i < calls; i++) await step();
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    process.stdout.write(`${seconds / calls}\n`);
  }
}

main().catch((error) => {
  process.stderr.write(`stateful-node: ${error.stack}\n`);
  process.exit(1);
});
