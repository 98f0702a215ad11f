#' Simulated replicated data with planted blocks
#'
#' A small matrix for trying \code{\link{zelmoclust}}: 15 row units with 1 to
#' 3 replicate rows each (32 rows) by 8 columns, made of 3 row blocks (5 units
#' each) and 2 column blocks (4 columns each). Cell means are the block effect
#' plus normal cell variation (sd 0.3); replicate rows add normal noise (sd
#' 0.4). Units and columns are shuffled, so the blocks are not contiguous.
#' Made by \code{data-raw/make_example.R} in the package sources with a fixed
#' seed.
#'
#' @format A list with
#' \describe{
#'   \item{\code{x}}{numeric matrix, 32 x 8; row names \code{u01_1}, ...
#'     (unit and replicate), column names \code{c1} to \code{c8}.}
#'   \item{\code{replicates}}{integer, the replicate count of every unit,
#'     named by unit (\code{u01} to \code{u15}), to pass as
#'     \code{replicates}.}
#'   \item{\code{units}}{character, the unit of every row, to pass as
#'     \code{units} instead.}
#'   \item{\code{unit_block}}{integer, the planted row block of every unit,
#'     named by unit.}
#'   \item{\code{col_block}}{integer, the planted column block of every
#'     column, named by column.}
#' }
#' @examples
#' str(zelmo_example)
#' table(zelmo_example$unit_block)
#' @docType data
#' @name zelmo_example
#' @usage zelmo_example
#' @keywords datasets
NULL
