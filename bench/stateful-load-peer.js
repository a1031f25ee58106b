// The Node binding of the same runtime loading a model once, for stateful-load.R: the runtime
// is started first with a tiny model, as the R side starts it, then the model is loaded and the
// milliseconds of that load printed.
//
//   node stateful-load-peer.js <node folder> <tiny model> <model> <options as JSON, {} for the defaults>
const [folder, tiny, model, optionsJson] = process.argv.slice(2);
const ort = require(`${folder}/node_modules/onnxruntime-node`);

async function main() {
  const options = JSON.parse(optionsJson);
  await ort.InferenceSession.create(tiny, options);
  const start = process.hrtime.bigint();
  await ort.InferenceSession.create(model, options);
  process.stdout.write(`${Number(process.hrtime.bigint() - start) / 1e6}\n`);
}

main().catch((error) => {
  process.stderr.write(`stateful-load-peer: ${error.stack}\n`);
  process.exit(1);
});
