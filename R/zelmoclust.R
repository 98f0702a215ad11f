#' Bayesian agglomerative biclustering
#'
#' Clusters the row units and the columns of a data matrix at the same time.
#' Starting from every unit and every column on its own, each step makes the
#' one merge, of two row clusters or of two column clusters, that leaves the
#' data the highest marginal likelihood (or, with \code{search =
#' "posterior"}, the highest posterior), until one row cluster and one column
#' cluster remain; the best state along that path is by default the one of
#' highest posterior.
#' Every block (row cluster by column cluster) is scored as a mixture of a
#' block-effect and a no-effect normal model.
#'
#' @section Choosing the state:
#' The log marginal likelihood alone over-splits: over the huge space of
#' partitions, the one that maximises it fits the noise. The partitions
#' therefore get a prior, the Dirichlet-multinomial probability of one
#' assignment of the \eqn{N} members to \eqn{k} clusters of sizes
#' \eqn{n_1, \dots, n_k} (with a factor \eqn{1/N}):
#' \deqn{\log \frac{1}{N} \frac{\Gamma(k)\, n_1! \cdots n_k!}{\Gamma(k + N)}}{log[(1/N) Gamma(k) n_1! ... n_k! / Gamma(k + N)]}
#' once for the row units and once for the columns. The sum of the two is the
#' partition term (\code{log_prior}); the log posterior of a state, up to a
#' constant, is \code{logml + log_prior}. With \code{select = "posterior"}
#' (the default) the best state is the one of highest log posterior along the
#' path, with \code{select = "logml"} the one of highest log marginal
#' likelihood.
#'
#' With \code{search = "logml"} (the default) each step ranks the candidate
#' merges by the log marginal likelihood after the merge (the run of the
#' library's own \code{RzelmoclustG}); with \code{search = "posterior"} by the
#' change of log marginal likelihood plus the exact change of the partition
#' term. Either way the recorded score of a merge is minus the log marginal
#' likelihood after it. On the quality benchmark (\code{bench/quality/}) the
#' two searches are about equally good with posterior selection; the plain
#' search is slightly better on average and never far behind the best peer,
#' while the posterior search, which prefers merges of large clusters, fell
#' behind on 500 units in sparse blocks, so the plain search is the default.
#'
#' The states whose criterion lies within \code{log(20)} of the best (a
#' posterior odds of 20 to 1 or less) are the ones the data hardly tell apart
#' from it: \code{print()} and \code{summary()} report their steps and the
#' cluster counts they span, and \code{\link{zelmo_clusters}} returns any of
#' them.
#'
#' @section Trees and heights:
#' \code{rows} and \code{cols} are ordinary \code{"hclust"} objects, so
#' \code{plot()}, \code{\link[stats]{cutree}} and
#' \code{\link[stats]{as.dendrogram}} work on them. The score of a merge is
#' minus the log marginal likelihood after it, which is neither monotone along
#' the path nor positive. The \code{height} of a merge is therefore the total
#' absolute change of the log marginal likelihood along the merge path, from
#' the start (every unit and column on its own) up to and including that merge:
#' it is non-negative, never decreases towards the root, and both trees share
#' it, so the state after any step is one horizontal cut through both.
#' The raw scores are kept in \code{scores} and in \code{path}.
#'
#' @section Starting clusters:
#' \code{start = list(rows = , cols = )} starts the path from given clusters
#' instead of every unit and column on its own, for example micro-clusters of
#' many more units than one run can take (the candidate pairs grow with the
#' square of the clusters), computed by any other method. \code{rows} holds
#' one cluster id per row unit, \code{cols} one per column (numbers, strings
#' or a factor); a member need not be next to the others of its cluster. An
#' entry left out or \code{NULL} starts that dimension from single members.
#' The trees' leaves are then the starting clusters, in the order in which
#' their first member appears and labelled by their ids; \code{-i} in
#' \code{merge} and in \code{path} is starting cluster \code{i}.
#' \code{\link{zelmo_clusters}} still maps every state back to the units and
#' columns, and every score is the exact log marginal likelihood of that
#' partition (\code{start_logml} that of the starting clusters), as
#' \code{\link{logml}} computes it.
#'
#' @section One unit or one column:
#' A dimension with a single member has no merges and no tree: \code{rows}
#' (one unit) or \code{cols} (one column) is then \code{NULL}, the path holds
#' the merges of the other dimension only, and \code{\link{zelmo_clusters}} reports
#' the single member as one cluster. With one unit and one column there is no
#' merge at all and the best state is the start.
#'
#' @param x a numeric matrix or data frame: rows are replicate rows, columns
#'   are conditions; or a \code{SummarizedExperiment} (see the section
#'   SummarizedExperiment input); or a \code{DelayedMatrix} such as an
#'   \code{HDF5Matrix}, whose data stay on disk (see the section Data on
#'   disk). Row and column names are kept as labels. Missing values
#'   (\code{NA}; \code{NaN} is read as \code{NA}) are allowed: see the
#'   section on missing values. Infinite values are not.
#' @section Missing values:
#' A missing replicate value only lowers the count of observed values of its
#' cell (unit by column): every score is the exact marginal likelihood of the
#' observed values under the model, with nothing imputed, and a cell with no
#' observed value contributes nothing. Every unit and every column needs at
#' least one observed value. The default hyperparameters are estimated from
#' the observed values (\code{\link{zelmo_hyper}}).
#'
#' @section Scale and offset:
#' Nothing depends on where the data sit or on their units. Cell means enter
#' the scores as offsets from the prior mean and centred sums of squares are
#' formed in two passes, so a common offset of the data and the prior mean (up
#' to \eqn{10^{12}} at least) leaves every score unchanged, and identical
#' replicates have a spread of exactly 0. Data whose spread lies outside
#' \eqn{2^{-32}} to \eqn{2^{32}} are handed to the library divided by a power
#' of two near it, with the hyperparameters on that scale, and the log
#' marginal likelihoods are scaled back; with the defaults, the trees of
#' \code{x} and of \code{c * x} are the same for any \code{c} from about
#' \eqn{10^{-300}} to \eqn{10^{150}}. The mixture of the two block models is
#' formed in log space, so any \code{logit_block_prob} gives the right value.
#' @param replicates \code{NULL} (every row is its own unit, unless
#'   \code{units} is given) or replicate counts: one positive whole count per
#'   unit, the units being runs of that many consecutive rows (the counts sum
#'   to the rows of \code{x}), or a single count for every unit (dividing the
#'   rows of \code{x}). Names of the counts label the units; else a unit is
#'   labelled by the row name of its first row, or by its number.
#' @param units \code{NULL} or one unit id per row of \code{x} (a vector or
#'   factor): rows with the same id are replicates of one unit. The rows of a
#'   unit need not be next to each other; units are taken in order of first
#'   appearance and labelled by their ids, which are compared exactly (0.3 and
#'   \code{0.1 + 0.2} are two units). Give \code{replicates} or \code{units},
#'   not both.
#' @param hyper \code{NULL} for the defaults of \code{\link{zelmo_hyper}}, a
#'   numeric vector of the five hyperparameters (\code{log_noise_var},
#'   \code{log_cell_var}, \code{log_block_var}, \code{prior_mean},
#'   \code{logit_block_prob}) by position, a named vector of any of them (the
#'   others take the defaults of \code{zelmo_hyper()} for the values fitted:
#'   the centred ones where the levels are taken off), or the result of
#'   \code{zelmo_hyper()}. Under \code{model = "block_variance"} two more:
#'   \code{var_shape} and \code{var_scale}, the shape and scale of the
#'   inverse-gamma prior of each block's variance factor.
#' @param model the block model: \code{"shared"} (one noise, cell and block
#'   variance for all blocks) or \code{"block_variance"} (each block has its
#'   own unknown factor on those variances, integrated out exactly: its values
#'   are then multivariate t). The search, the scores and every output use it.
#' @param verbose if \code{TRUE}, the library prints its own line
#'   \code{nrow=..., ncol=...} (the row and column cluster counts) after every
#'   merge.
#' @param progress if \code{TRUE} (and \code{verbose} is \code{FALSE}), one
#'   status line on the console's error stream shows the merges done, their
#'   total and the elapsed time.
#' @param select which state along the path is the best: \code{"posterior"}
#'   (highest log posterior, the default) or \code{"logml"} (highest log
#'   marginal likelihood). See \emph{Choosing the state}.
#' @param search what ranks the candidate merges of each step:
#'   \code{"logml"} (log marginal likelihood alone, the default) or
#'   \code{"posterior"} (log marginal likelihood plus partition term).
#' @param start \code{NULL} (every unit and every column starts alone) or a
#'   list with entries \code{rows} (a cluster id per row unit) and/or
#'   \code{cols} (a cluster id per column): the clusters the path starts from
#'   (see the section Starting clusters).
#' @param threads the number of threads of the run (a whole number from 1 to
#'   1024). The default is \code{getOption("zelmo.threads")} or else
#'   \code{\link{zelmo_threads}()}, the cores this process may use. They run
#'   the search and the refinement's screens of single moves; every thread
#'   count gives exactly the same result.
#'
#'   The block terms go through a vector kernel where the CPU has one (AVX2
#'   and FMA on x86-64, and for the block-variance model eight lanes wide
#'   where the CPU also has AVX-512);
#'   \code{options(zelmo.kernel = "portable")} runs the
#'   portable one instead (the C library's functions), to check the vector
#'   kernel on a machine: the merges are the same and the scores agree to
#'   rounding. The default hyperparameters' search for each unit's nearest
#'   unit uses AVX2 where the CPU has it too, with the same result as its
#'   portable loops, which the option selects as well.
#' @param refine if \code{TRUE} (the default), the best state of the path is
#'   refined by exact local moves (see the section Refinement).
#' @param center how the units' overall levels are treated (see the section
#'   Unit levels): \code{"auto"} (the default) lets the evidence choose,
#'   \code{"none"} clusters the data as given, \code{"units"} takes each
#'   unit's mean off its rows first.
#' @section Unit levels:
#' Units often differ in their overall level (a size factor, a gene's mean
#' expression) in a way that says nothing about their cluster; clusters
#' whose units vary along such a level look like many clusters to a model of
#' independent cells. With \code{center = "units"} each unit's mean over its
#' observed values is taken off its rows and the fit clusters the units'
#' profiles; \code{fit$x} then holds the centred values and
#' \code{fit$center$level} the levels, and \code{logml()},
#' \code{zelmo_blocks()}, \code{zelmo_membership()}, \code{fitted()} and
#' \code{predict()} (which centres new units the same way) all work on the
#' centred values. With \code{center = "auto"} both are fitted and the one
#' with the higher evidence is kept: the log posterior of each reported
#' state, the centred one plus the log density of the levels under a normal
#' of their own mean and variance (less \code{log(units)} for those two
#' parameters) and, per unit, the change of dimension (half the log of the
#' model's variance of the unit's mean, scaled by its count, less half the
#' log of its count of values). On more than 500 units the two are compared
#' on an evenly spaced subset of 500 units (without \code{start}, the path's
#' states unrefined) and only
#' the chosen one is fitted on all. \code{fit$center} records the choice and
#' both scores. With one column (no profile), one unit, or levels all equal
#' (data already centred) the levels are kept. A model
#' whose clusters differ only in level across strongly correlated columns
#' can lose to the centred one, whose levels are one normal: give
#' \code{center = "none"} when the levels are what tells the clusters
#' apart. Data on disk are clustered as given.
#' @section Refinement:
#' A greedy path never undoes a merge, so its best state need not be a local
#' optimum of the criterion that chose it. With \code{refine = TRUE} single
#' units move between row clusters, single columns between column clusters,
#' two clusters of one dimension merge and one column cluster splits in two
#' (seeded by its two most different columns, then single moves), while that
#' raises the criterion
#' (the log posterior; the log marginal likelihood with \code{select =
#' "logml"}); a move that empties a cluster removes it. Every change is
#' scored exactly from the sums of the two clusters' blocks, so the refined
#' state's scores are those \code{\link{logml}} gives. At the end no single
#' move and no merge raises the criterion. \code{\link{zelmo_clusters}(fit)} and the
#' methods that take a state return the refined state by default; the trees
#' and the path stay those of the path, and \code{zelmo_clusters(fit, step)}
#' gives any state of the path. \code{\link{zelmo_membership}} gives how
#' sure each unit's and column's cluster is.
#' @param BPPARAM for a \code{DelayedMatrix} \code{x} only: the BiocParallel
#'   backend that gathers the statistics of its chunks (see the section Data
#'   on disk).
#' @section Data on disk:
#' For a \code{DelayedMatrix} \code{x} (an \code{HDF5Matrix}, or any matrix
#' wrapped in \code{DelayedArray::DelayedArray()}) the data never come into
#' memory as a whole. \code{start = list(rows = )} is then needed, one start
#' cluster per unit, for example from \code{\link{zelmo_precluster}}: per
#' start cluster and column the statistics of the cells (counts, means and
#' centred squares by observed count) are gathered chunk by chunk over the
#' \code{BPPARAM} workers and combined in chunk order, and the path runs on
#' them. From the same start clusters and hyperparameters the merges are
#' those of the in-memory run and the scores agree to rounding; memory
#' grows with the start clusters, not with the units. The default
#' hyperparameters come from the same statistics (\code{\link{zelmo_hyper}}'s
#' values, but for the cell variance with replicates, and under
#' \code{model = "shared"} without them: there the nearest-unit step is
#' replaced by the variance of the cell means within the start clusters,
#' less the noise part). Statistics of values beyond about
#' \eqn{10^{\pm 150}} under- or overflow.
#'
#' The fit has class \code{c("zelmoclust_disk", "zelmoclust")}: the trees,
#' the path, \code{\link{zelmo_clusters}}, \code{\link{zelmo_unit_clusters}}
#' (the clusters of millions of units, into a vector or an HDF5 file),
#' \code{summary()}, \code{logLik()} and \code{plot(type = "path")} work as
#' for any fit; \code{fit$x} holds the \code{DelayedMatrix}
#' (\code{fit$x$matrix}), not the data, and whatever needs the data in
#' memory (refinement, \code{\link{zelmo_blocks}},
#' \code{\link{zelmo_membership}}, \code{fitted()}, \code{predict()}, the
#' heatmap) is not available for it and says so. \code{refine} is
#' \code{FALSE} and \code{search = "posterior"} is not available. The unit
#' labels are those of the in-memory fit where ids, names of the replicate
#' counts or row names give them, else the unit numbers.
#' @return An object of class \code{"zelmoclust"}, a list with
#' \describe{
#'   \item{\code{rows}, \code{cols}}{the trees over the row units and over the
#'     columns (or over the starting clusters), as \code{"hclust"} objects
#'     (\code{NULL} for a single member or a single starting cluster).}
#'   \item{\code{scores}}{list of \code{rows} and \code{cols}: the raw score
#'     (minus the log marginal likelihood after the merge) of each merge, in
#'     the order of the \code{merge} matrices.}
#'   \item{\code{path}}{a data frame with one row per merge in the order they
#'     were made: \code{step}, \code{axis} (\code{"row"} or \code{"col"}),
#'     \code{index} (the merge's row in that tree's \code{merge} matrix),
#'     \code{first} and \code{second} (the two merged clusters in the signed
#'     labels of \code{hclust}: \code{-i} is leaf \code{i}, \code{+t} the
#'     cluster of that tree's merge \code{t}), \code{score}, \code{logml}
#'     (= \code{-score}), \code{nrowclust}, \code{ncolclust}, the cluster
#'     counts after the step, \code{log_prior}, the partition term of the
#'     state after the step, and \code{log_post} = \code{logml + log_prior}.}
#'   \item{\code{start_logml}, \code{start_log_prior},
#'     \code{start_log_post}}{the same for the start, before any merge.}
#'   \item{\code{best_step}}{the step after which the selection criterion is
#'     highest (0: the start).}
#'   \item{\code{select}, \code{search}}{the criterion that chose
#'     \code{best_step} and the one that ranked the merges.}
#'   \item{\code{near_steps}}{the steps (0: the start) whose criterion lies
#'     within \code{log(20)} of the best.}
#'   \item{\code{hyper}}{the hyperparameters used (five; seven under the
#'     block-variance model).}
#'   \item{\code{model}}{the block model of the fit.}
#'   \item{\code{units}}{a data frame of the row units: \code{label} and
#'     \code{replicates} (the number of rows of the unit).}
#'   \item{\code{unit_of_row}}{the unit (row of \code{units}) of every row
#'     of \code{x}.}
#'   \item{\code{start}}{list of \code{rows} and \code{cols}: the starting
#'     cluster of every unit and every column, as a factor whose levels are the
#'     leaves in order, or \code{NULL} where every member started alone.}
#'   \item{\code{x}}{the data as a numeric matrix, rows in the order given.}
#'   \item{\code{refine}}{with \code{refine = TRUE}: the refined state, a
#'     list with \code{rows} and \code{cols} (the cluster of every unit and
#'     column), \code{moves} (unit moves, column moves, merges and splits
#'     made),
#'     \code{rounds}, \code{criterion} (\code{"posterior"} or
#'     \code{"logml"}), \code{logml}, \code{log_prior} and \code{log_post}
#'     of the refined state and the same of the path's best state
#'     (\code{logml_before}, \code{log_prior_before},
#'     \code{log_post_before}); else \code{NULL}.}
#'   \item{\code{call}}{the call.}
#' }
#' @seealso \code{\link{zelmo_clusters}} for the partitions at a state of the path,
#'   \code{\link{plot.zelmoclust}}, \code{\link{logml}}, \code{\link{zelmo_hyper}}.
#' @examples
#' fit <- zelmoclust(zelmo_example$x, zelmo_example$replicates)
#' fit
#' zelmo_clusters(fit)
#' # the same units given as one id per row
#' same <- zelmoclust(zelmo_example$x, units = zelmo_example$units)
#' identical(same$rows$merge, fit$rows$merge)
#' stats::cutree(fit$cols, k = 2)
#'
#' # Real data without replicates: 43 judges rated on 12 scales; a longer
#' # walk-through is in system.file("examples", "judges.R", package = "zelmo")
#' judges <- zelmoclust(scale(datasets::USJudgeRatings))
#' judges
#' split(judges$cols$labels, zelmo_clusters(judges)$cols)
#'
#' # Starting from micro-clusters of the unit means (15 units, 8 clusters):
#' # the leaves of the row tree are the micro-clusters
#' ex <- zelmo_example
#' unit_means <- rowsum(ex$x, ex$units) / as.vector(table(ex$units))
#' set.seed(1)
#' micro <- stats::kmeans(unit_means, centers = 8, nstart = 5)$cluster
#' from <- zelmoclust(ex$x, ex$replicates, start = list(rows = micro[names(ex$replicates)]))
#' from$rows$labels
#' table(zelmo_clusters(from)$rows, ex$unit_block)
#' @export
zelmoclust <- function(x, replicates = NULL, units = NULL, hyper = NULL, verbose = FALSE,
                       progress = interactive(), select = c("posterior", "logml"),
                       search = c("logml", "posterior"), start = NULL,
                       threads = getOption("zelmo.threads", zelmo_threads()),
                       model = c("block_variance", "shared"), assay = 1, refine = TRUE,
                       center = c("auto", "none", "units"),
                       BPPARAM = BiocParallel::SerialParam()) {
  call <- match.call()
  if (inherits(x, "DelayedMatrix")) {
    center <- check_choice(center, eval(formals(zelmoclust)$center), "center")
    if (center == "units") fail("center", "\"units\" is not available for data on disk")
    return(zelmoclust_disk(x, replicates, units, hyper, verbose, progress, select, search, start,
                           threads, model, if (missing(refine)) FALSE else refine, BPPARAM, call))
  }
  input <- data_input(x, units, assay, "zelmoclust")
  m <- check_data(input$x)
  units <- check_units(replicates, input$units, nrow(m), rownames(m))
  start <- check_start(start, length(units$repno), ncol(m))
  check_observed(m, units)
  model <- check_choice(model, eval(formals(zelmoclust)$model), "model")
  # Checked here; the values not given are estimated later from the data each
  # fit works on (the centred values when the levels are taken off).
  if (!is.null(hyper)) {
    grouped <- arrange_units(m, units)
    check_hyper(hyper, grouped$x, grouped$units, model = model)
  }
  verbose <- check_flag(verbose, "verbose")
  progress <- check_flag(progress, "progress")
  select <- check_choice(select, c("posterior", "logml"), "select")
  search <- check_choice(search, c("logml", "posterior"), "search")
  threads <- check_threads(threads)
  refine <- check_flag(refine, "refine")
  center <- check_choice(center, eval(formals(zelmoclust)$center), "center")
  check_native_sizes(nrow(m), ncol(m), length(units$repno))
  fit_data <- function(m, units, start, refine_state = refine, verbose_state = verbose) {
    fit_matrix(m, units, start, hyper, model, verbose_state, progress, select, search,
               threads, refine_state, call)
  }
  if (center == "none") return(fit_data(m, units, start))
  if (center == "auto") return(choose_center(m, units, start, fit_data, model, verbose))
  if (ncol(m) < 2L) fail("center", "\"units\" needs at least two columns (x has one)")
  centring <- centre_units(m, units$unit_of_row, length(units$repno))
  fit <- fit_data(centring$x, units, start)
  fit$center <- list(method = "units", chosen_by = "given",
                     level = stats::setNames(centring$level, units$labels))
  fit
}

# One fit of checked data: the hyperparameters (as given, the others estimated from m),
# the native run, the path and the refinement.
fit_matrix <- function(m, units, start, given_hyper, model, verbose, progress, select, search,
                       threads, refine, call) {
  grouped <- arrange_units(m, units)
  # The data's spread, for the default hyperparameters (when the rows are
  # already in runs of their units, their data are m), the run and the
  # refinement.
  spread <- data_scale(m)
  hyper <- check_hyper(given_hyper, grouped$x, grouped$units, model = model, threads = threads,
                       scale = if (identical(grouped$x, m)) spread else data_scale(grouped$x))
  nunits <- length(units$repno)

  col_labels <- if (is.null(colnames(m))) as.character(seq_len(ncol(m))) else colnames(m)
  report <- if (verbose) 1L else if (progress) 2L else 0L
  # The leaves: starting clusters, or every unit and column alone. The native
  # run takes each leaf as a run of consecutive units (columns), so the data
  # are put in leaf order; the trees are over the leaves.
  row_leaf <- if (is.null(start$rows)) seq_len(nunits) else as.integer(start$rows)
  col_leaf <- if (is.null(start$cols)) seq_len(ncol(m)) else as.integer(start$cols)
  row_labels <- if (is.null(start$rows)) units$labels else levels(start$rows)
  leaf_labels <- if (is.null(start$cols)) col_labels else levels(start$cols)
  unit_order <- order(row_leaf)
  col_order <- order(col_leaf)
  arranged <- m
  # The run's data are those of the fit unless they are put in leaf order.
  run_scale <- spread
  if (!is.null(start$rows) || !is.null(start$cols) || is.unsorted(units$unit_of_row)) {
    data_rows <- unlist(split(seq_len(nrow(m)), units$unit_of_row)[unit_order], use.names = FALSE)
    arranged <- m[data_rows, col_order, drop = FALSE]
    run_scale <- data_scale(arranged)
  }
  repno <- units$repno[unit_order]
  rowsizes <- tabulate(row_leaf, length(row_labels))
  colsizes <- tabulate(col_leaf, length(leaf_labels))
  run <- native_run(arranged, repno, hyper, report, rowsizes, colsizes,
                    ranking = if (search == "posterior") 1L else 0L, threads = threads,
                    model = model, scale = library_scale(arranged, run_scale))
  # The run's own score of its start; a run that could not score it leaves
  # it to the direct sum.
  start_logml <- run$start_logml
  if (!is.finite(start_logml)) {
    start_logml <- native_logml(arranged, repno, rowsizes, colsizes, hyper, model)
  }
  start_prior <- native_ldirich(rowsizes) + native_ldirich(colsizes)

  colnames(m) <- col_labels
  fit <- structure(c(
    path_fit(run, start_logml, start_prior, rowsizes, colsizes, row_labels, leaf_labels, select,
             search, hyper, model, call),
    list(units = data.frame(label = units$labels, replicates = units$repno,
                            stringsAsFactors = FALSE),
         unit_of_row = units$unit_of_row, start = start, x = m, call = call)
  ), class = "zelmoclust")
  if (refine) fit$refine <- refine_fit(fit, spread, threads)
  fit
}

check_choice <- function(value, choices, arg) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || is.na(value) || !(value %in% choices)) {
    fail(arg, "must be one of %s", paste0('"', choices, '"', collapse = ", "))
  }
  value
}

check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    fail(arg, "must be TRUE or FALSE")
  }
  value
}

#' Threads available to a run
#'
#' The number of cores this R process may run on: its CPU affinity where the
#' system reports one (so a process limited by \code{taskset} or a container
#' gets its share), else the number of cores of the machine. Under
#' \code{R CMD check} with \code{_R_CHECK_LIMIT_CORES_} set, at most 2.
#' \code{\link{zelmoclust}} uses it unless \code{threads} or
#' \code{options(zelmo.threads = )} says otherwise.
#' @return One whole number, at least 1.
#' @examples
#' zelmo_threads()
#' @export
zelmo_threads <- function() {
  cores <- native_cores()
  if (!is.finite(cores) || cores < 1L) cores <- 1L
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (nzchar(limit) && !identical(toupper(limit), "FALSE")) cores <- min(cores, 2L)
  as.integer(cores)
}

# The threads of a call that has no threads argument: options(zelmo.threads)
# or else zelmo_threads(), as zelmoclust() takes them.
default_threads <- function() {
  check_threads(getOption("zelmo.threads", zelmo_threads()), "options(zelmo.threads)")
}
