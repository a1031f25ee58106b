# The iris model that comes with mivela, behind an HTTP API: POST /predict with JSON rows of the
# four measurements, GET /inputs, GET /health (see ?mivela::serve). Run it with
#
#   plumber::plumb_api("mivela", "iris") |> plumber::pr_run(port = 8000)
#
# and score two flowers from a shell:
#
#   curl -H 'Content-Type: application/json' http://127.0.0.1:8000/predict \
#     -d '[{"Sepal.Length": 5.1, "Sepal.Width": 3.5, "Petal.Length": 1.4, "Petal.Width": 0.2},
#          {"Sepal.Length": 6.3, "Sepal.Width": 3.3, "Petal.Length": 6.0, "Petal.Width": 2.5}]'

# Loaded once, when the API starts; every request scores with it.
session <- mivela::onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))

#* @plumber
function(pr) {
  mivela::onnx_api(pr, session, max_rows = 10000)
}
