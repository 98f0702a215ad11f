# The labelled (and one unlabelled) public data sets of the real-data quality
# benchmark and how each is prepared, shared by real.R and path_oracle.R.

# Each: group ("tune", "holdout" or "unlabelled"), what it is, and a loader
# giving the raw numeric table and the classes (NULL when there are none).
need <- function(pkg) {
  if (!requireNamespace(pkg, quietly = TRUE)) stop("package '", pkg, "' is not installed")
}
from_data <- function(pkg, name) {
  need(pkg)
  env <- new.env()
  utils::data(list = name, package = pkg, envir = env)
  get(name, envir = env)
}
numeric_cols <- function(d, drop = character()) {
  keep <- vapply(d, is.numeric, logical(1)) & !names(d) %in% drop
  as.matrix(d[, keep, drop = FALSE])
}

sets <- list(
  banknote = list(group = "tune", about = "mclust::banknote, Status (genuine/counterfeit)",
    load = function() {
      d <- from_data("mclust", "banknote")
      list(x = numeric_cols(d), classes = d$Status)
    }),
  diabetes = list(group = "tune", about = "mclust::diabetes, class",
    load = function() {
      d <- from_data("mclust", "diabetes")
      list(x = numeric_cols(d), classes = d$class)
    }),
  thyroid = list(group = "tune", about = "mclust::thyroid, Diagnosis",
    load = function() {
      d <- from_data("mclust", "thyroid")
      list(x = numeric_cols(d), classes = d$Diagnosis)
    }),
  golub = list(group = "tune",
    about = "multtest::golub, 38 samples x 500 most variable genes, golub.cl (ALL/AML: the only labels the package has)",
    load = function() {
      need("multtest")
      env <- new.env()
      utils::data("golub", package = "multtest", envir = env)
      cl <- env$golub.cl
      x <- t(env$golub)
      x <- x[, order(apply(x, 2L, stats::var), decreasing = TRUE)[1:500]]
      list(x = x, classes = cl)
    }),
  iris = list(group = "tune", about = "datasets::iris, Species",
    load = function() list(x = numeric_cols(datasets::iris), classes = datasets::iris$Species)),
  crabs = list(group = "tune", about = "MASS::crabs, species x sex (4 classes), index column dropped",
    load = function() {
      d <- from_data("MASS", "crabs")
      list(x = numeric_cols(d, "index"), classes = interaction(d$sp, d$sex))
    }),
  wdbc = list(group = "tune", about = "mclust::wdbc, Diagnosis, ID column dropped",
    load = function() {
      d <- from_data("mclust", "wdbc")
      list(x = numeric_cols(d, "ID"), classes = d$Diagnosis)
    }),
  olive = list(group = "tune", about = "dslabs::olive, region (3 classes)",
    load = function() {
      d <- from_data("dslabs", "olive")
      list(x = numeric_cols(d), classes = d$region)
    }),
  wine = list(group = "holdout", about = "gclus::wine, Class (3 cultivars)",
    load = function() {
      d <- from_data("gclus", "wine")
      list(x = numeric_cols(d, "Class"), classes = d$Class)
    }),
  penguins = list(group = "holdout",
    about = "palmerpenguins::penguins, species; year dropped, rows with a missing measurement dropped",
    load = function() {
      d <- as.data.frame(from_data("palmerpenguins", "penguins"))
      x <- numeric_cols(d, "year")
      ok <- stats::complete.cases(x)
      list(x = x[ok, ], classes = d$species[ok])
    }),
  vehicle = list(group = "holdout", about = "mlbench::Vehicle, Class (4 vehicle types)",
    load = function() {
      d <- from_data("mlbench", "Vehicle")
      list(x = numeric_cols(d), classes = d$Class)
    }),
  tissue = list(group = "holdout", about = "dslabs::tissue_gene_expression, 189 samples x 500 genes, tissue (7)",
    load = function() {
      d <- from_data("dslabs", "tissue_gene_expression")
      list(x = d$x, classes = d$y)
    }),
  metabolite = list(group = "unlabelled",
    about = "pcaMethods::metaboliteDataComplete, 154 metabolites (rows) x 52 samples",
    load = function() list(x = from_data("pcaMethods", "metaboliteDataComplete"), classes = NULL))
)

prepare <- function(name) {
  d <- sets[[name]]$load()
  x <- scale(as.matrix(d$x))
  attr(x, "scaled:center") <- attr(x, "scaled:scale") <- NULL
  if (!all(is.finite(x))) stop("non-finite values after scale()")
  if (is.null(rownames(x)) || anyDuplicated(rownames(x))) rownames(x) <- seq_len(nrow(x))
  list(x = x, classes = if (is.null(d$classes)) NULL else as.integer(factor(d$classes)))
}
